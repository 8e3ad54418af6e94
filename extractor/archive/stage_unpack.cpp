#include "extractor/archive/stage_unpack.h"

#include <algorithm>
#include <new>

#include "extractor/archive/file_streams.h"
#include "extractor/archive/recipe_file.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/archive/zstd_stream_reader.h"

namespace hm {
namespace {

// The decoded tar is pulled through a small buffer: the tar reader takes its headers 512
// bytes at a time, and its larger content reads pass straight through.
constexpr std::size_t kDecodedReadBufferBytes = 4096;

// Ends the stream after `limit` bytes as if the source had ended there.
class StreamLimit final : public ByteReader {
 public:
  StreamLimit(ByteReader& source, std::optional<std::uint64_t> limit) noexcept
      : source_(source), left_(limit) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (!left_) return source_.read(buffer);
    if (*left_ == 0 || buffer.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *left_));
    HM_TRY_ASSIGN(std::size_t got, source_.read(buffer.first(want)));
    *left_ -= got;
    return got;
  }

 private:
  ByteReader& source_;
  std::optional<std::uint64_t> left_;
};

// Unpacks below `stage`; the top-level folder's handle the extraction opens is closed
// on return, whatever the outcome.
Result<ParsedRecipe> extractBelow(FileSystem& fs, ByteReader& tar, FileHandle stage,
                                  std::optional<std::uint64_t> expectedTarSize) {
  ExtractionTarget target{.fs = &fs, .destination = stage};
  return extractArchiveRecordingRecipe(tar, expectedTarSize, &target);
}

Result<ParsedRecipe> unpack(FileSystem& fs, ByteReader& compressed, FileHandle stage,
                            const StageUnpackOptions& options) {
  // A request or package need not say what the archive's SHA-256 is: the frame's own
  // content checksum is then all that tells a damaged archive, so it is verified whenever
  // the frame carries one.
  HM_TRY_ASSIGN(auto decoder, ZstdStreamReader::open(compressed, ZstdStreamOptions{
                                                                     .maxWindowBytes = kInstallerMaxZstdWindow,
                                                                     .verifyChecksum = true,
                                                                 }));
  StreamLimit limited(*decoder, options.tarLimit);
  BufferedByteReader tar(limited, kDecodedReadBufferBytes);
  auto recorded = extractBelow(fs, tar, stage, options.expectedTarSize);
  // A read failure of the tar reader hides what the decoder found wrong.
  if (!recorded) return fail(decoder->decoderError().value_or(recorded.error()));
  if (options.recipePath) HM_TRY(writeRecipeFile(fs, stage, *options.recipePath, recorded->recipe));
  return recorded;
}

}  // namespace

Result<ParsedRecipe> unpackIntoStage(FileSystem& fs, ByteReader& compressed, FileHandle stage,
                                     const StageUnpackOptions& options) {
  try {
    return unpack(fs, compressed, stage, options);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
