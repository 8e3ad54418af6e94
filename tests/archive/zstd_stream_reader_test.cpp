#include <gtest/gtest.h>

#include "tests/archive/archive_test_helpers.h"

#include <zstd.h>

#include <string>
#include <vector>

#include "extractor/archive/zstd_stream_reader.h"
#include "tests/support/zstd_frames.h"

namespace hm {
namespace {

// Compresses `data` as one frame with unknown content size (so the frame declares the
// full window of 2^windowLog) and, optionally, a content checksum.
std::string compress(std::string_view data, int windowLog, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Fed in pieces, so the compressor cannot shrink the window to the input's size.
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    std::string_view piece = data.substr(at, 65536);
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    while (in.pos < in.size) ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  }
  ZSTD_inBuffer end{nullptr, 0, 0};
  std::size_t left;
  do {
    left = ZSTD_compressStream2(cctx, &o, &end, ZSTD_e_end);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) % 7 + 'a');
  }
  return s;
}

// Reads everything through `chunk`-sized reads.
Result<std::string> decodeAll(std::string_view compressed, std::size_t chunk,
                              const ZstdStreamOptions& options = {}) {
  MemoryReader source(compressed);
  auto reader = ZstdStreamReader::open(source, options);
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto got = (*reader)->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(ZstdStreamReader, DecodesFramesInAnyReadSize) {
  std::string data = patterned(3 << 20);
  std::string one = compress(data, 20, true);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{512}, std::size_t{65536}, std::size_t{1} << 22}) {
    if (chunk == 1 && data.size() > (1 << 16)) continue;  // byte reads of megabytes are slow
    auto got = decodeAll(one, chunk);
    ASSERT_TRUE(got.has_value()) << errorName(got.error());
    EXPECT_TRUE(*got == data) << chunk;
  }
  // Two frames back to back are one stream.
  std::string two = compress("first,", 10, false) + compress("second", 10, true);
  EXPECT_EQ(decodeAll(two, 3).value(), "first,second");
  // A window of exactly the maximum passes.
  EXPECT_TRUE(decodeAll(compress(data, 23, true), 65536).has_value());
}

TEST(ZstdStreamReader, RefusesBadStreams) {
  std::string data = patterned(1 << 20);
  std::string good = compress(data, 20, true);

  auto tooLarge = decodeAll(compress(data, 24, true), 65536);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(test::outcome(tooLarge), "ZstdWindowTooLarge");

  std::string corrupt = good;
  corrupt[corrupt.size() - 1] ^= 0x5a;  // the content checksum
  EXPECT_EQ(test::outcome(decodeAll(corrupt, 65536)), "ZstdChecksumMismatch");
  ZstdStreamOptions lenient;
  lenient.verifyChecksum = false;
  EXPECT_TRUE(decodeAll(corrupt, 65536, lenient).has_value());

  EXPECT_EQ(test::outcome(decodeAll(good.substr(0, good.size() / 2), 65536)), "UnexpectedEndOfStream");
  EXPECT_EQ(test::outcome(decodeAll(good.substr(0, good.size() - 1), 65536)), "UnexpectedEndOfStream");
  EXPECT_EQ(test::outcome(decodeAll("", 65536)), "MalformedZstdStream");
  EXPECT_EQ(test::outcome(decodeAll("not zstd at all", 65536)), "MalformedZstdStream");
  EXPECT_EQ(test::outcome(decodeAll(good + "trailing", 65536)), "MalformedZstdStream");
}

// A frame whose header declares more content than its blocks hold is malformed, whatever
// the read size; the library's streaming path misses it when the last block is empty.
TEST(ZstdStreamReader, RefusesAFrameShorterThanItsDeclaredContent) {
  auto block = [](std::uint32_t size, bool last) {
    std::uint32_t value = (size << 3) | (last ? 1u : 0u);
    return std::string{static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                       static_cast<char>(value >> 16)};
  };
  auto frame = [&](char declared) {
    return std::string("\x28\xb5\x2f\xfd\x20", 5) + declared + block(5, false) + "hello" + block(0, true);
  };
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decodeAll(frame(5), chunk).value(), "hello");
    EXPECT_EQ(test::outcome(decodeAll(frame(9), chunk)), "MalformedZstdStream");
    EXPECT_EQ(test::outcome(decodeAll(frame(5) + frame(9), chunk)), "MalformedZstdStream");
    // A compressed block of no bytes is malformed too; the streaming path skips it.
    const std::string emptyCompressedBlock("\x04\x00\x00", 3);
    EXPECT_EQ(test::outcome(decodeAll(std::string("\x28\xb5\x2f\xfd\x20\x05", 6) + emptyCompressedBlock +
                                          block(5, true) + "hello",
                                      chunk)),
              "MalformedZstdStream");
    // Skippable frames declare the size of what they skip, not of decoded content.
    EXPECT_EQ(decodeAll(std::string("\x50\x2a\x4d\x18\x02\x00\x00\x00zz", 10) + frame(5), chunk).value(), "hello");
  }
}

// The library decodes a frame in one step when the whole frame is in its input and the
// output can hold the declared content, and that path skips the window check and orders
// its checks differently. Whatever the read and input sizes, one stream has one verdict.
TEST(ZstdStreamReader, OneStreamHasOneVerdictWhateverTheReadSize) {
  const std::string content = patterned(4000);
  const std::uint8_t window8MiB = test::windowDescriptorOf(23);
  const std::uint8_t window128MiB = test::windowDescriptorOf(27);
  const std::string fine = test::rawFrame(content, {.windowDescriptor = window8MiB, .contentSize = true, .checksum = true});
  const std::string wide = test::rawFrame(content, {.windowDescriptor = window128MiB, .contentSize = true});
  struct Case {
    const char* what;
    std::string stream;
    const char* outcome;
  };
  const Case cases[] = {
      {"an 8 MiB window", fine, "ok"},
      {"a 128 MiB window declaring its content", wide, "ZstdWindowTooLarge"},
      {"a 128 MiB window in the middle frame", fine + wide + fine, "ZstdWindowTooLarge"},
      {"declares 5,000 bytes, holds 4,000, ends with an empty block and a wrong checksum",
       test::rawFrame(content, {.windowDescriptor = window8MiB, .declaredSize = 5000, .emptyLastBlock = true,
                                .checksum = true, .checksumOverride = 1}),
       "MalformedZstdStream"},
      {"declares its size rightly and carries a wrong checksum",
       test::rawFrame(content, {.windowDescriptor = window8MiB, .contentSize = true, .emptyLastBlock = true,
                                .checksum = true, .checksumOverride = 1}),
       "ZstdChecksumMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3001}, std::size_t{131072}, std::size_t{1} << 20}) {
      for (std::size_t input : {std::size_t{1}, std::size_t{5}, std::size_t{512}, std::size_t{131072}}) {
        auto got = decodeAll(c.stream, chunk, {.inputBufferBytes = input});
        EXPECT_EQ(test::outcome(got), c.outcome) << chunk << " " << input;
      }
    }
  }
}

}  // namespace
}  // namespace hm
