/*
 * Checks the patch decoder from the outside in: header, section frames, control records, and the
 * reading of source ranges. applyPatch runs the complete sequence on a patch in memory, while the
 * frame tests open and read one section alone. Broken input is put together by hand from frames
 * and block headers, so that each case breaks one rule and can expect one particular error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "extractor/updates/preparation/patch_file.h"
#include "tests/updates/patch_writer.h"

namespace hm {
namespace {

using test::ControlRecord;
using test::randomBytes;

using MemoryFile = test::MemoryPatchFile;

// Bytes and error can both be filled: bytes keeps what came out before a failure, which the late
// checksum test relies on. An empty error means success, and pieces holds the size of each read
// that returned data.
struct Applied {
  std::string bytes;
  std::optional<Error> error;
  std::vector<std::size_t> pieces;
};

// Runs the whole sequence a caller uses: header, three sections, the stream to its end.
Applied applyPatch(const std::string& patch, const std::string& source) {
  Applied result;
  MemoryFile file(patch);
  auto header = readPatchHeader(file);
  if (!header) {
    result.error = header.error();
    return result;
  }
  PatchSectionDecoder control, diff, extra;
  // The sections lie back to back behind the header, so each offset is the header size plus the
  // lengths before it. With a 32-byte header, 40 control bytes and 50 diff bytes, they start at
  // 32, 72 and 122.
  for (auto [section, offset, length] :
       {std::tuple{&control, kPatchHeaderBytes, header->controlLength},
        std::tuple{&diff, kPatchHeaderBytes + header->controlLength, header->diffLength},
        std::tuple{&extra, kPatchHeaderBytes + header->controlLength + header->diffLength,
                   header->extraLength}}) {
    // A section that cannot be opened ends the run here, before any output, so bytes stays empty.
    if (Status opened = openPatchSection(file, *section, offset, length); !opened) {
      result.error = opened.error();
      return result;
    }
  }
  std::span<const std::uint8_t> old(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
  PatchedArchiveReader reader(control, diff, extra, old, header->newSize);
  // The buffer has to be larger than kPatchOutputBytes, or the limit on piece sizes checked in the
  // round trip test would hold by itself.
  std::vector<std::uint8_t> buffer(100000);
  for (;;) {
    auto got = readPatchedArchive(reader, std::as_writable_bytes(std::span(buffer)));
    if (!got) {
      // The read call reports just a general ReadFailed. The actual cause is kept in the reader
      // and has to be fetched from there.
      EXPECT_EQ(got.error(), Error::ReadFailed);
      result.error = reader.error();
      EXPECT_TRUE(result.error.has_value());
      // A failure sticks.
      EXPECT_FALSE(readPatchedArchive(reader, std::as_writable_bytes(std::span(buffer))).has_value());
      return result;
    }
    // Zero bytes mean the end of the stream, not a pause. The reader must then also count as
    // finished.
    if (*got == 0) break;
    result.pieces.push_back(*got);
    result.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  EXPECT_TRUE(reader.finished());
  // This has to wait until the last read, since the reader draws on these decoders.
  freePatchSectionBuffers(control, diff, extra);
  return result;
}

// Comparing names keeps failures readable: an error that did not occur shows up as "success"
// against the expected name.
std::string errorText(const Applied& applied) {
  return applied.error ? std::string(errorName(*applied.error)) : std::string("success");
}

TEST(PatchApply, RoundTripsAcrossPieceBoundaries) {
  // The sizes sit just below, on and just above 65536, plus several times that with a remainder,
  // and include the empty and the one-byte archive.
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    // The source is empty, half as long, equally long or longer than the target, so the patch has
    // to cope with an archive that grows as well as one that shrinks.
    for (std::size_t sourceSize : {std::size_t{0}, size / 2, size, size + 70000}) {
      SCOPED_TRACE(std::to_string(size) + " from " + std::to_string(sourceSize));
      std::string source = randomBytes(sourceSize, 1);
      // The target starts with what it shares with the source and goes on with fresh random bytes.
      // For size 65537 from 32768, the first 32768 bytes are shared and the rest is new.
      std::string target = source.substr(0, std::min(size, sourceSize)) + randomBytes(size, 2);
      target.resize(size);
      // Every 997th byte is changed, so the shared part needs some non-zero differences too. For
      // 65536 bytes that makes 66 changed places.
      for (std::size_t i = 0; i < target.size(); i += 997) target[i] ^= 0x5A;
      Applied applied = applyPatch(test::diffPatch(source, target), source);
      ASSERT_FALSE(applied.error) << errorText(applied);
      EXPECT_EQ(applied.bytes, target);
      for (std::size_t piece : applied.pieces) EXPECT_LE(piece, kPatchOutputBytes);
    }
  }
}

TEST(PatchApply, SeeksOutsideTheSourceReadZeros) {
  std::string source = "ABCDEFGH";
  // Seek to -3, add 5 (3 bytes before the source, then "AB"), seek to 6, add 4 ("GH" and
  // two bytes past the end), then 2 extra bytes.
  // After the first add the position is 2; the second record's seek moves it to 6.
  std::vector<ControlRecord> records{{0, 0, -3}, {5, 0, 4}, {4, 2, 0}};
  // Nine diff bytes for the adds of 5 and 4. Where the position lies outside the source, the diff
  // byte is added to zero and comes out unchanged: 1, 2, 3 in front and 7, 7 behind. With the two
  // extra bytes that makes the declared size of 11.
  std::string diff = std::string("\x01\x02\x03\x00\x00", 5) + std::string("\x00\x00\x07\x07", 4);
  std::string expected = std::string("\x01\x02\x03", 3) + "AB" + "GH" + std::string("\x07\x07", 2) + "xy";
  Applied applied = applyPatch(test::recordPatch(records, diff, "xy", 11), source);
  ASSERT_FALSE(applied.error) << errorText(applied);
  EXPECT_EQ(applied.bytes, expected);
}

// Header numbers carry their sign in the top bit and the amount in the other 63 bits, so they are
// not two's complement. Negative lengths are refused, but minus zero counts as plain zero.
TEST(PatchApply, RefusesBrokenHeaders) {
  std::string sections = test::zstdFrame("") + test::zstdFrame("") + test::zstdFrame("");
  // The length of one empty frame. The three sections together are 3c bytes long, which the rows
  // below use to miss the end by exactly one.
  std::uint64_t c = test::zstdFrame("").size();
  const std::uint64_t minusFive = (std::uint64_t(1) << 63) | 5;
  const std::uint64_t minusZero = std::uint64_t(1) << 63;
  struct Case {
    const char* label;
    std::string patch;
    std::optional<Error> error;
  };
  // The short file has 8 + 20 = 28 bytes, less than the 32-byte header. The control row claims 3c
  // + 1 bytes where 3c exist. The diff row claims 3c - c + 1 after c bytes of control, which again
  // ends one byte too far.
  const Case cases[] = {
      {"short file", std::string("TRDIFF10", 8) + std::string(20, '\0'), Error::CorruptPatch},
      {"wrong magic", "TRDIFF11" + test::encodeRaw64(c) + test::encodeRaw64(c) + test::encodeRaw64(0) + sections,
       Error::CorruptPatch},
      {"negative control", test::assemblePatchRaw(minusFive, c, 0, sections), Error::CorruptPatch},
      {"negative diff", test::assemblePatchRaw(c, minusFive, 0, sections), Error::CorruptPatch},
      {"negative size", test::assemblePatchRaw(c, c, minusFive, sections), Error::CorruptPatch},
      {"control past the end", test::assemblePatchRaw(sections.size() + 1, 0, 0, sections), Error::CorruptPatch},
      {"diff past the end", test::assemblePatchRaw(c, sections.size() - c + 1, 0, sections), Error::CorruptPatch},
      {"minus zero size", test::assemblePatchRaw(c, c, minusZero, sections), std::nullopt},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    Applied applied = applyPatch(cs.patch, "");
    if (cs.error) {
      EXPECT_EQ(errorText(applied), errorName(*cs.error));
    } else {
      EXPECT_FALSE(applied.error) << errorText(applied);
    }
  }
}

// Opening a section must already find faults in the frame layout, so the failing cases never get
// as far as reading content.
TEST(PatchApply, WalksEverySectionFrameBeforeDecoding) {
  const std::string content = "0123456789";
  const std::string good = test::rawFrame(content);
  // Starts a frame with the zstd magic, a descriptor without checksum, dictionary id or content
  // size, and a window byte. The caller adds block headers and data, which allows blocks no
  // encoder would write.
  auto withBlockHeader = [&](std::string header) {
    return std::string("\x28\xb5\x2f\xfd\x00\x58", 6) + header;
  };
  struct Case {
    const char* label;
    std::string frame;
    std::optional<Error> error;
  };
  // The window byte holds an exponent in its upper five bits and eighths in the lower three: 0x68
  // gives 8 MiB, the largest accepted, and 0x69 adds one eighth to make 9 MiB. A single segment
  // frame has no such byte, so its content size counts as the window; that is why 5 bytes are too
  // many for a declared size of 4. 131073 is 128 KiB plus one.
  const Case cases[] = {
      {"well formed", good, std::nullopt},
      {"skippable frame", std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8) + good, Error::CorruptPatch},
      {"short magic", std::string("\x28\xb5", 2), Error::CorruptPatch},
      {"empty section", std::string(), Error::CorruptPatch},
      {"dictionary id", test::rawFrame(content, {.dictionaryId = 7}), Error::UnsupportedPatchDictionary},
      {"reserved bit", std::string("\x28\xb5\x2f\xfd\x08\x58", 6) + test::blockHeader(0, 0, true),
       Error::CorruptPatch},
      {"window 8 MiB", test::rawFrame(content, {.windowDescriptor = 0x68}), std::nullopt},
      {"window 9 MiB", test::rawFrame(content, {.windowDescriptor = 0x69}), Error::PatchWindowTooLarge},
      {"window 16 MiB", test::rawFrame(content, {.windowDescriptor = 0x70}), Error::PatchWindowTooLarge},
      {"single segment", test::rawFrame(content, {.windowDescriptor = std::nullopt}), std::nullopt},
      {"single segment, 9 MiB content",
       std::string("\x28\xb5\x2f\xfd\xe0", 5) + test::encodeRaw64(9u << 20) + test::blockHeader(0, 0, true),
       Error::PatchWindowTooLarge},
      {"block type 3", withBlockHeader(test::blockHeader(1, 3, true) + "x"), Error::CorruptPatch},
      {"empty compressed block", withBlockHeader(test::blockHeader(0, 2, false) + test::blockHeader(1, 0, true) + "x"),
       Error::CorruptPatch},
      {"block above 128 KiB", withBlockHeader(test::blockHeader(131073, 0, true)) + std::string(131073, 'x'),
       Error::CorruptPatch},
      {"block above window",
       std::string("\x28\xb5\x2f\xfd\x20\x04", 6) + test::blockHeader(5, 0, true) + "12345", Error::CorruptPatch},
      {"block cut short", withBlockHeader(test::blockHeader(10, 0, true)) + "12345", Error::CorruptPatch},
      {"block header cut short", withBlockHeader("\x01"), Error::CorruptPatch},
      {"no last block", withBlockHeader(test::blockHeader(2, 0, false) + "ab"), Error::CorruptPatch},
      {"checksum cut short", test::rawFrame(content, {.checksum = true}).substr(0, good.size() + 2),
       Error::CorruptPatch},
      {"trailing byte", good + "z", Error::CorruptPatch},
      {"two frames", good + good, Error::CorruptPatch},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    // Other bytes lie on both sides of the section, so it must start at offset 4 and stop at its
    // given length. A decoder reading on would take the missing checksum bytes from "tail" and
    // accept a frame that is cut short.
    MemoryFile file("0123" + cs.frame + "tail");
    PatchSectionDecoder section;
    Status opened = openPatchSection(file, section, 4, cs.frame.size());
    if (cs.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(errorName(opened.error()), errorName(*cs.error));
    } else {
      ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
      std::vector<std::uint8_t> out(64);
      auto got = readPatchSection(section, out);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), *got), content);
    }
  }
}

// The library's streaming decoder takes a frame whose last block is empty without
// comparing the declared content size with what the blocks held.
TEST(PatchApply, SectionMustHoldTheContentSizeItsFrameDeclares) {
  const std::string content = "0123456789";
  // A single segment frame with a one-byte content size. It holds ten bytes in one raw block; with
  // emptyLastBlock that block is not marked as last, and one of length zero follows to end the
  // frame.
  auto declaring = [&](char declared, bool emptyLastBlock) {
    std::string frame = std::string("\x28\xb5\x2f\xfd\x20", 5) + declared;
    if (!emptyLastBlock) return frame + test::blockHeader(10, 0, true) + content;
    return frame + test::blockHeader(10, 0, false) + content + test::blockHeader(0, 0, true);
  };
  struct Case {
    const char* label;
    std::string frame;
    bool accepted;
  };
  // The second row is the one the library alone lets through: 12 bytes declared, 10 held, and an
  // empty block at the end.
  const Case cases[] = {
      {"declares what it holds", declaring(10, true), true},
      {"declares more, empty last block", declaring(12, true), false},
      {"declares more", declaring(12, false), false},
      {"declares less", declaring(9, false), false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    MemoryFile file(cs.frame);
    PatchSectionDecoder section;
    Status opened = openPatchSection(file, section, 0, cs.frame.size());
    // A wrong size may be noticed on opening or on reading. Declaring 9 for a block of 10 also
    // makes the block larger than its window, which opening refuses. If opening succeeds, the read
    // has to fail.
    if (!opened) {
      EXPECT_FALSE(cs.accepted) << errorName(opened.error());
      continue;
    }
    std::vector<std::uint8_t> out(64);
    auto got = readPatchSection(section, out);
    if (cs.accepted) {
      ASSERT_TRUE(got) << errorName(got.error());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), *got), content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(errorName(got.error()), "MalformedZstdStream");
    }
  }
}

// The good patch adds 8 diff bytes to the 8 source bytes and appends "xy", 10 bytes in all. Most
// other rows change one thing about it, so the expected error belongs to that change.
TEST(PatchApply, ChecksSectionsAndRecordsWhileApplying) {
  const std::string source = "abcdefgh";
  // Adding zeros leaves the source bytes as they are.
  const std::string eight(8, '\0');
  auto raw = [](const std::string& content, test::RawFrame layout = {}) { return test::rawFrame(content, layout); };
  // A record takes 24 bytes, three numbers of eight bytes each, so a control section of 25 bytes
  // ends in the middle of a record.
  auto control = [](std::vector<ControlRecord> records) { return test::encodeControl(records); };
  struct Case {
    const char* label;
    std::string patch;
    std::optional<Error> error;
  };
  // Sections must be used up exactly: leftover bytes are as wrong as missing ones. The record
  // limit is tested with 1027 empty records for a new size of 1, one more than 1024 plus twice the
  // size. A position may lie far outside the source but must stay within a signed 64-bit number:
  // max - 8 plus an add of 8 just fits, max - 3 plus 8 does not. The last row has a well-formed
  // block header, so its fault appears only when the block is decoded.
  const Case cases[] = {
      {"good", test::assemblePatch(raw(control({{8, 2, 0}})), raw(eight), raw("xy"), 10), std::nullopt},
      {"no checksums", test::assemblePatch(test::zstdFrame(control({{8, 2, 0}}), {.checksum = false}),
                                           test::zstdFrame(eight, {.checksum = false}),
                                           test::zstdFrame("xy", {.checksum = false}), 10),
       std::nullopt},
      {"wrong extra checksum",
       test::assemblePatch(raw(control({{8, 2, 0}})), raw(eight),
                           raw("xy", {.checksum = true, .checksumOverride = 1234}), 10),
       Error::PatchChecksumMismatch},
      {"wrong control checksum",
       test::assemblePatch(raw(control({{8, 2, 0}}), {.checksum = true, .checksumOverride = 99}), raw(eight),
                           raw("xy"), 10),
       Error::PatchChecksumMismatch},
      {"control ends early", test::assemblePatch(raw(control({{8, 0, 0}})), raw(eight), raw(""), 10),
       Error::CorruptPatch},
      {"control of 25 bytes", test::assemblePatch(raw(control({{8, 2, 0}}) + "z"), raw(eight), raw("xy"), 10),
       Error::CorruptPatch},
      {"extra left over", test::assemblePatch(raw(control({{8, 2, 0}})), raw(eight), raw("xyz"), 10),
       Error::CorruptPatch},
      {"diff left over", test::assemblePatch(raw(control({{8, 2, 0}})), raw(eight + "q"), raw("xy"), 10),
       Error::CorruptPatch},
      {"diff too short", test::assemblePatch(raw(control({{8, 2, 0}})), raw("1234"), raw("xy"), 10),
       Error::CorruptPatch},
      {"extra too short", test::assemblePatch(raw(control({{8, 2, 0}})), raw(eight), raw("x"), 10),
       Error::CorruptPatch},
      {"negative add", test::assemblePatch(raw(control({{-1, 2, 0}})), raw(eight), raw("xy"), 10),
       Error::CorruptPatch},
      {"negative extra", test::assemblePatch(raw(control({{8, -2, 0}})), raw(eight), raw("xy"), 10),
       Error::CorruptPatch},
      {"minus zero lengths",
       test::assemblePatch(raw(test::encodeRaw64(1ull << 63) + test::encodeRaw64(1ull << 63) +
                               test::encodeRaw64(0) + control({{8, 2, 0}})),
                           raw(eight), raw("xy"), 10),
       std::nullopt},
      {"add beyond the new size", test::assemblePatch(raw(control({{11, 0, 0}})), raw(eight), raw(""), 10),
       Error::CorruptPatch},
      {"extra beyond the new size", test::assemblePatch(raw(control({{8, 3, 0}})), raw(eight), raw("xyz"), 10),
       Error::CorruptPatch},
      {"too many records",
       test::assemblePatch(raw(control(std::vector<ControlRecord>(1024 + 2 * 1 + 1, ControlRecord{}))), raw(""),
                           raw(""), 1),
       Error::CorruptPatch},
      {"seek below zero is allowed",
       test::assemblePatch(raw(control({{0, 0, -100}, {2, 0, 0}})), raw("\x05\x06"), raw(""), 2), std::nullopt},
      {"seek overflow",
       test::assemblePatch(raw(control({{0, 0, std::numeric_limits<std::int64_t>::max()}, {0, 0, 1}, {0, 0, 0}})),
                           raw(""), raw(""), 0),
       Error::CorruptPatch},
      {"add near the signed limit",
       test::assemblePatch(raw(control({{0, 0, std::numeric_limits<std::int64_t>::max() - 3}, {8, 2, 0}})),
                           raw(eight), raw("xy"), 10),
       Error::CorruptPatch},
      {"add at the very limit",
       test::assemblePatch(raw(control({{0, 0, std::numeric_limits<std::int64_t>::max() - 8}, {8, 2, 0}})),
                           raw(eight), raw("xy"), 10),
       std::nullopt},
      {"bad block contents",
       test::assemblePatch(std::string("\x28\xb5\x2f\xfd\x00\x58", 6) + test::blockHeader(4, 2, true) + "\xff\xff\xff\xff",
                           raw(eight), raw("xy"), 10),
       Error::MalformedZstdStream},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    Applied applied = applyPatch(cs.patch, source);
    if (cs.error) {
      EXPECT_EQ(errorText(applied), errorName(*cs.error));
    } else {
      EXPECT_FALSE(applied.error) << errorText(applied);
    }
  }
}

// The checksum can be compared only once the whole section has been decoded, so the caller
// receives all 200000 bytes before the error. Output must not count as valid until the stream has
// ended without one.
TEST(PatchApply, ReportsAChecksumMismatchOnlyAfterAllBytes) {
  std::string target = randomBytes(200000, 5);
  // One record takes everything from the extra section, so neither source nor diff is needed.
  std::string patch = test::assemblePatch(
      test::rawFrame(test::encodeControl({{0, 200000, 0}})), test::rawFrame(""),
      test::rawFrame(target, {.checksum = true, .checksumOverride = 7}), 200000);
  Applied applied = applyPatch(patch, "");
  EXPECT_EQ(errorText(applied), "PatchChecksumMismatch");
  EXPECT_EQ(applied.bytes, target);
}

// Four bytes from offset 2 end exactly at the source's length of 6, and offset 3 goes one too far.
// With the largest 64-bit offset, offset + 4 would wrap around to 3 and seem to fit, so the range
// check must not depend on that sum.
TEST(PatchApply, SourceRangesStayInsideTheSource) {
  std::vector<std::uint8_t> out(4);
  std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  EXPECT_TRUE(readPatchSource(source, 2, out));
  EXPECT_EQ(readPatchSource(source, 3, out).error(), Error::TruncatedPatchSource);
  EXPECT_EQ(readPatchSource(source, std::numeric_limits<std::uint64_t>::max(), out).error(),
            Error::TruncatedPatchSource);
}

}  // namespace
}  // namespace hm
