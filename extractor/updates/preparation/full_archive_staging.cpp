// The full route of update preparation: decode, limit and unpack the downloaded archive.

#include "extractor/updates/preparation/full_archive_staging.h"

#include <algorithm>
#include <new>

#include "extractor/archive/file_streams.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/archive/zstd_stream_reader.h"
#include "extractor/updates/preparation/patch_chain.h"

namespace hm {
namespace {

constexpr std::size_t kFullArchiveReadBufferBytes = 4096;

// Ends the stream after `limit` bytes as if the source had ended there, so that an archive
// too long for the limit fails in the tar reader rather than being read without end.
class StreamLimit final : public ByteReader {
 public:
  StreamLimit(ByteReader& source, std::uint64_t limit) noexcept : source_(source), left_(limit) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (left_ == 0 || buffer.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    auto got = source_.read(buffer.first(want));
    if (!got) return fail(got.error());
    left_ -= *got;
    return *got;
  }

 private:
  ByteReader& source_;
  std::uint64_t left_;
};

Status streamUnguarded(FullArchiveConsumer& consumer, ByteSource& body) {
  PrepareContext& context = *consumer.context;
  ZstdStreamOptions options;
  options.maxWindowBytes = kFullArchiveMaxWindow;
  // The request need not carry the archive's SHA-256: the frame's own content checksum is
  // then all that tells a damaged download, so it is verified whenever the frame has one.
  options.verifyChecksum = true;
  auto decoder = ZstdStreamReader::open(body, options);
  if (!decoder) return fail(decoder.error());

  StreamLimit limited(**decoder, kMaxUpdateArchiveBytes + 1);
  BufferedByteReader reader(limited, kFullArchiveReadBufferBytes);
  ExtractionTarget target{.fs = &context.fs(), .destination = consumer.stage};
  auto recorded = extractArchiveRecordingRecipe(reader, context.req().tar_size, &target);
  if (target.rootOpen) context.fs().close(target.root);
  if (!recorded) return fail((*decoder)->decoderError().value_or(recorded.error()));

  const bool tooLarge = recorded->recipe.archive_size > kMaxUpdateArchiveBytes;
  consumer.recipe = std::move(*recorded);
  if (tooLarge) return fail(Error::UpdateArchiveTooLarge);
  return {};
}

}  // namespace

Status streamFullArchiveIntoStage(FullArchiveConsumer& consumer, ByteSource& body) {
  try {
    return streamUnguarded(consumer, body);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
