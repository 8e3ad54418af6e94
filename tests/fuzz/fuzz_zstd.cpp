// The Zstandard stream reader against the library's own streaming decoder. Input: one
// byte choosing the read and input sizes, then the compressed stream. Whatever the sizes,
// a stream the reader accepts gives exactly the library's bytes, and a stream the library
// refuses the reader refuses too; the library's one-call decoder takes it as well; and the
// reader's verdict and error name, and every byte it hands out before a failure, are
// those it gives with the largest sizes (a reader of the stream decides the same however
// the stream was cut). (The reader
// refuses more than the library: a frame holding less than its header declares, which the
// streaming path lets through, and a window above the limit, which the library's one-step
// path lets through.)

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/zstd_stream_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMaxOutput = 1 << 22;

// The library's streaming decoder over the whole input; nothing when it refuses the
// stream, ends inside a frame, or the output grows past the fuzzing cap.
std::optional<std::string> libraryDecode(std::string_view compressed, bool& tooLong) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setMaxWindowSize(context, hm::kInstallerMaxZstdWindow);
  std::string out;
  std::vector<char> buffer(65536);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t hint = 1;
  bool ok = !compressed.empty();
  while (ok && in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    hint = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(hint)) ok = false;
    out.append(buffer.data(), o.pos);
    if (out.size() > kMaxOutput) {
      tooLong = true;
      ok = false;
    }
  }
  // Flush what the decoder still holds, then the stream must end between frames.
  while (ok && hint != 0) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    hint = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(hint) || o.pos == 0) ok = false;
    out.append(buffer.data(), o.pos);
    if (out.size() > kMaxOutput) {
      tooLong = true;
      ok = false;
    }
  }
  ZSTD_freeDCtx(context);
  if (!ok) return std::nullopt;
  return out;
}

// The reader's bytes and verdict ("ok" or the error name) with the given sizes; nothing
// when the output grows past the fuzzing cap.
struct Decoded {
  std::string bytes;
  std::string verdict;
};

std::optional<Decoded> readerDecode(std::string_view compressed, std::size_t readSize, std::size_t inputSize) {
  hm::MemoryReader source(compressed);
  auto reader = hm::ZstdStreamReader::open(source, {.inputBufferBytes = inputSize});
  HM_FUZZ_CHECK(reader.has_value());
  Decoded out;
  std::vector<std::byte> buffer(readSize);
  for (;;) {
    auto got = (*reader)->read(buffer);
    if (!got) {
      out.verdict = hm::errorName(got.error());
      break;
    }
    if (*got == 0) {
      out.verdict = "ok";
      break;
    }
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    if (out.bytes.size() > kMaxOutput) return std::nullopt;
  }
  HM_FUZZ_CHECK((*reader)->decodedBytes() == out.bytes.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::size_t kReadSizes[] = {1, 3, 64, 4096, 131072};
  static constexpr std::size_t kInputSizes[] = {1, 5, 512, 131072};
  const std::size_t readSize = kReadSizes[data[0] % 5];
  const std::size_t inputSize = kInputSizes[(data[0] / 5) % 4];
  std::string_view compressed = hm::fuzz::asText(data + 1, size - 1);

  auto decoded = readerDecode(compressed, readSize, inputSize);
  if (!decoded) return 0;
  // One verdict whatever the sizes: the largest read and input sizes of the table let
  // the library decode whole frames in one step wherever it can.
  auto large = readerDecode(compressed, 131072, 131072);
  if (!large) return 0;
  HM_FUZZ_CHECK(large->verdict == decoded->verdict);
  const std::string& ours = decoded->bytes;
  const bool accepted = decoded->verdict == "ok";
  HM_FUZZ_CHECK(large->bytes == ours);

  bool tooLong = false;
  auto theirs = libraryDecode(compressed, tooLong);
  if (tooLong) return 0;
  if (accepted) {
    HM_FUZZ_CHECK(theirs.has_value());
    HM_FUZZ_CHECK(*theirs == ours);
    // The library's one-call decoder checks every declared content size, as `zstd -d`
    // does: it must take what the reader took.
    std::string whole(ours.size() + 1, '\0');
    std::size_t got = ZSTD_decompress(whole.data(), whole.size(), compressed.data(), compressed.size());
    HM_FUZZ_CHECK(!ZSTD_isError(got) && got == ours.size());
    HM_FUZZ_CHECK(whole.compare(0, got, ours) == 0);
  }
  if (!theirs) HM_FUZZ_CHECK(!accepted);
  return 0;
}
