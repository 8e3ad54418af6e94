// The patch reader and application. Input: a two-byte length and the old archive, then the
// patch. A patch the reader accepts must give exactly what a plain applier gives: each
// section decoded whole by the Zstandard library, then the records applied one by one.

#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "extractor/updates/preparation/patch_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/updates/patch_writer.h"

namespace {

// Little endian: the loop starts at the highest byte and shifts it up, so bytes 01 02 followed by
// six zeros give 0x0201. The caller makes sure that eight bytes exist from `at`.
std::uint64_t load64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The top bit is the sign and the other 63 are the magnitude, not two's complement:
// 0x8000000000000005 gives -5, and the sign bit alone gives 0.
std::int64_t signMagnitude(std::uint64_t raw) {
  auto magnitude = static_cast<std::int64_t>(raw & 0x7FFFFFFFFFFFFFFFull);
  return (raw >> 63) ? -magnitude : magnitude;
}

// One whole frame, decoded by the library's one-call decoder into at most `cap` bytes.
std::optional<std::string> decodeWhole(std::string_view frame, std::size_t cap) {
  std::string out(cap, '\0');
  std::size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(got)) return std::nullopt;
  out.resize(got);
  return out;
}

// The plain applier: no streaming, no limits but the sizes at hand.
std::optional<std::string> applyPlainly(std::string_view patch, std::string_view old) {
  if (patch.size() < 32 || patch.substr(0, 8) != "TRDIFF10") return std::nullopt;
  std::int64_t controlLength = signMagnitude(load64(patch, 8));
  std::int64_t diffLength = signMagnitude(load64(patch, 16));
  std::int64_t newSize = signMagnitude(load64(patch, 24));
  if (controlLength < 0 || diffLength < 0 || newSize < 0) return std::nullopt;
  std::string_view body = patch.substr(32);
  // Subtracting the control length, instead of adding the two lengths, keeps the sum from
  // wrapping; the first test must pass before that subtraction is valid. With a body of 100,
  // control 60 and diff 50, 50 > 40 rejects the patch.
  if (std::uint64_t(controlLength) > body.size() ||
      std::uint64_t(diffLength) > body.size() - std::uint64_t(controlLength)) {
    return std::nullopt;
  }
  // The fuzz entry lets through sizes up to 4194304 only, so each section gets at most 12587008
  // bytes here.
  const std::size_t cap = std::size_t(newSize) * 3 + 4096;
  auto control = decodeWhole(body.substr(0, controlLength), cap);
  auto diff = decodeWhole(body.substr(controlLength, diffLength), cap);
  auto extra = decodeWhole(body.substr(controlLength + diffLength), cap);
  if (!control || !diff || !extra || control->size() % 24 != 0) return std::nullopt;
  std::string out;
  std::size_t diffAt = 0, extraAt = 0;
  std::int64_t oldAt = 0;
  for (std::size_t at = 0; at < control->size(); at += 24) {
    std::int64_t add = signMagnitude(load64(*control, at));
    std::int64_t copy = signMagnitude(load64(*control, at + 8));
    std::int64_t seek = signMagnitude(load64(*control, at + 16));
    if (add < 0 || copy < 0) return std::nullopt;
    // Both offsets stay within their sections because each record is checked before it is applied,
    // so these subtractions cannot wrap.
    if (std::uint64_t(add) > diff->size() - diffAt || std::uint64_t(copy) > extra->size() - extraAt) return std::nullopt;
    if (out.size() + std::uint64_t(add) + std::uint64_t(copy) > std::uint64_t(newSize)) return std::nullopt;
    // The old position moves with each added byte, even outside the old archive. The sum keeps its
    // low eight bits: 250 + 10 is stored as 4.
    for (std::int64_t i = 0; i < add; ++i, ++oldAt) {
      // Old bytes outside the old archive read as zero.
      unsigned char base = oldAt >= 0 && std::uint64_t(oldAt) < old.size() ? static_cast<unsigned char>(old[oldAt]) : 0;
      out.push_back(static_cast<char>(base + static_cast<unsigned char>((*diff)[diffAt++])));
    }
    out.append(*extra, extraAt, copy);
    extraAt += copy;
    // The seek counts from the position after the add and may be negative: from 0, add 10 and seek
    // -4 start the next record at 6.
    oldAt += seek;
  }
  if (out.size() != std::uint64_t(newSize)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = hm::fuzz::asText(data, size);
  // The cap is the largest two-byte length, so only the end of the input can shorten the old
  // archive. What remains is the patch.
  std::string_view old = hm::fuzz::takePart(input, 65535);
  std::string_view patch = input;

  // Short reads, so the reader's loops are exercised.
  hm::test::MemoryPatchFile file(std::string(patch), 777);
  auto header = hm::readPatchHeader(file);
  // Bounds the output at 4 MiB before anything is decoded, which also bounds the buffers of
  // `applyPlainly`.
  if (!header || header->newSize > (1u << 22)) return 0;
  hm::PatchSectionDecoder control, diff, extra;
  if (!hm::openPatchSection(file, control, hm::kPatchHeaderBytes, header->controlLength)) return 0;
  if (!hm::openPatchSection(file, diff, hm::kPatchHeaderBytes + header->controlLength, header->diffLength)) return 0;
  if (!hm::openPatchSection(file, extra, hm::kPatchHeaderBytes + header->controlLength + header->diffLength,
                            header->extraLength)) {
    return 0;
  }
  std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(old.data()), old.size());
  hm::PatchedArchiveReader reader(control, diff, extra, source, header->newSize);
  std::string produced;
  std::vector<std::byte> buffer(70000);
  for (;;) {
    auto got = hm::readPatchedArchive(reader, buffer);
    // A refusal ends the run without a comparison: the check goes one way, from what the reader
    // accepts to the plain applier.
    if (!got) {
      HM_FUZZ_CHECK(reader.error().has_value());
      return 0;
    }
    if (*got == 0) break;
    produced.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Checked after each read, so a reader that overruns the declared size is stopped at once.
    HM_FUZZ_CHECK(produced.size() <= header->newSize);
  }
  HM_FUZZ_CHECK(reader.finished());
  auto plain = applyPlainly(patch, old);
  HM_FUZZ_CHECK(plain.has_value());
  HM_FUZZ_CHECK(*plain == produced);
  return 0;
}
