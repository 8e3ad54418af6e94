#include "extractor/updates/preparation/patch_file.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace hm {
namespace {

constexpr std::uint32_t kZstdFrameMagic = 0xFD2FB528u;
constexpr std::uint64_t kMaxBlockBytes = 131072;
constexpr std::size_t kSectionInputBytes = 16384;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::uint64_t loadLittleEndian(const std::uint8_t* bytes, std::size_t count) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
  return value;
}

Result<std::size_t> readFully(PositionalFile& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    HM_TRY_ASSIGN(auto got, file.readAt(offset + done, out.subspan(done)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Walks bytes of one section by position without decoding them.
class SectionCursor {
 public:
  SectionCursor(PositionalFile& file, std::uint64_t offset, std::uint64_t length) noexcept
      : file_(file), offset_(offset), length_(length) {}

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t left() const noexcept { return length_ - position_; }

  // Reads exactly out.size() bytes; a section ending first is `CorruptPatch`.
  Status take(std::span<std::uint8_t> out) {
    if (out.size() > left()) return fail(Error::CorruptPatch);
    for (std::size_t i = 0; i < out.size();) {
      if (position_ < bufferStart_ || position_ >= bufferStart_ + bufferLength_) {
        HM_TRY(refill());
      }
      std::size_t at = static_cast<std::size_t>(position_ - bufferStart_);
      std::size_t n = std::min(out.size() - i, bufferLength_ - at);
      std::memcpy(out.data() + i, buffer_.data() + at, n);
      i += n;
      position_ += n;
    }
    return {};
  }

  Status skip(std::uint64_t count) {
    if (count > left()) return fail(Error::CorruptPatch);
    position_ += count;
    return {};
  }

 private:
  Status refill() {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left()));
    HM_TRY_ASSIGN(auto got, readFully(file_, offset_ + position_, std::span(buffer_.data(), want)));
    if (got == 0) return fail(Error::CorruptPatch);
    bufferStart_ = position_;
    bufferLength_ = got;
    return {};
  }

  PositionalFile& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::uint64_t bufferStart_ = 0;
  std::size_t bufferLength_ = 0;
  std::array<std::uint8_t, kSectionInputBytes> buffer_{};
};

struct FrameFacts {
  std::uint64_t window = 0;
  std::optional<std::uint32_t> checksum;
  std::optional<std::uint64_t> contentSize;
};

// The frame header fields the walk needs beyond FrameFacts.
struct FrameHeader {
  FrameFacts facts;
  bool hasChecksum = false;
};

// A power of two from 1 KiB up, plus as many eighths of it as the mantissa says.
Result<std::uint64_t> readWindowDescriptor(SectionCursor& cursor) {
  std::uint8_t windowDescriptor = 0;
  HM_TRY(cursor.take(std::span(&windowDescriptor, 1)));
  unsigned exponent = windowDescriptor >> 3;
  unsigned mantissa = windowDescriptor & 7;
  std::uint64_t base = std::uint64_t(1) << (10 + exponent);
  return base + mantissa * (base / 8);
}

// Patches carry no dictionary. Its id is taken first, so a frame that ends inside it
// stays corrupt rather than unsupported.
Status refuseDictionary(SectionCursor& cursor, unsigned dictionaryFlag) {
  if (dictionaryFlag == 0) return {};
  static constexpr std::size_t kDictionaryBytes[] = {0, 1, 2, 4};
  std::array<std::uint8_t, 4> id{};
  HM_TRY(cursor.take(std::span(id.data(), kDictionaryBytes[dictionaryFlag])));
  return fail(Error::UnsupportedPatchDictionary);
}

Result<std::optional<std::uint64_t>> readContentSize(SectionCursor& cursor, unsigned contentSizeFlag,
                                                     bool singleSegment) {
  static constexpr std::size_t kContentSizeBytes[] = {0, 2, 4, 8};
  std::size_t contentSizeBytes = kContentSizeBytes[contentSizeFlag];
  if (contentSizeFlag == 0 && singleSegment) contentSizeBytes = 1;
  if (contentSizeBytes == 0) return std::optional<std::uint64_t>{};
  std::array<std::uint8_t, 8> size{};
  HM_TRY(cursor.take(std::span(size.data(), contentSizeBytes)));
  std::uint64_t contentSize = loadLittleEndian(size.data(), contentSizeBytes);
  if (contentSizeBytes == 2) contentSize += 256;
  return std::optional<std::uint64_t>(contentSize);
}

Result<FrameHeader> readFrameHeader(SectionCursor& cursor) {
  std::array<std::uint8_t, 4> magic{};
  HM_TRY(cursor.take(magic));
  if (loadLittleEndian(magic.data(), 4) != kZstdFrameMagic) return fail(Error::CorruptPatch);

  std::uint8_t descriptor = 0;
  HM_TRY(cursor.take(std::span(&descriptor, 1)));
  unsigned contentSizeFlag = descriptor >> 6;
  bool singleSegment = (descriptor & 0x20) != 0;
  bool reservedBit = (descriptor & 0x08) != 0;
  bool hasChecksum = (descriptor & 0x04) != 0;
  unsigned dictionaryFlag = descriptor & 0x03;
  if (reservedBit) return fail(Error::CorruptPatch);

  std::optional<std::uint64_t> window;
  if (!singleSegment) {
    HM_TRY_ASSIGN(auto described, readWindowDescriptor(cursor));
    window = described;
  }
  HM_TRY(refuseDictionary(cursor, dictionaryFlag));
  HM_TRY_ASSIGN(auto declared, readContentSize(cursor, contentSizeFlag, singleSegment));
  // A single-segment frame's window is its whole content.
  if (!window) window = declared;
  if (!window) return fail(Error::CorruptPatch);
  if (*window > kMaxPatchWindowBytes) return fail(Error::PatchWindowTooLarge);
  FrameHeader header;
  header.facts.window = *window;
  header.facts.contentSize = declared;
  header.hasChecksum = hasChecksum;
  return header;
}

// Checks each block header up to the last block and skips the block's bytes.
Status skipFrameBlocks(SectionCursor& cursor, std::uint64_t window, const CancellationToken* cancel) {
  for (;;) {
    if (cancel) HM_TRY(cancel->check());
    std::array<std::uint8_t, 3> header{};
    HM_TRY(cursor.take(header));
    std::uint32_t value = static_cast<std::uint32_t>(loadLittleEndian(header.data(), 3));
    bool last = (value & 1) != 0;
    unsigned type = (value >> 1) & 3;
    std::uint64_t size = value >> 3;
    if (value > 0x100007u || size > kMaxBlockBytes || size > window) return fail(Error::CorruptPatch);
    // A compressed block holds at least its literals and sequences headers; the library's
    // streaming decoder would pass over an empty one that its one-call decoder refuses.
    if (type == 3 || (type == 2 && size == 0)) return fail(Error::CorruptPatch);
    HM_TRY(cursor.skip(type == 1 ? 1 : size));
    if (last) return {};
  }
}

Result<FrameFacts> walkFrame(SectionCursor& cursor, const CancellationToken* cancel) {
  HM_TRY_ASSIGN(auto header, readFrameHeader(cursor));
  HM_TRY(skipFrameBlocks(cursor, header.facts.window, cancel));
  FrameFacts facts = header.facts;
  if (header.hasChecksum) {
    std::array<std::uint8_t, 4> checksum{};
    HM_TRY(cursor.take(checksum));
    facts.checksum = static_cast<std::uint32_t>(loadLittleEndian(checksum.data(), 4));
  }
  if (cursor.left() != 0) return fail(Error::CorruptPatch);
  return facts;
}

// target[i] += addend[i] (mod 256), sixteen bytes at a time.
void addBytes(std::uint8_t* target, const std::uint8_t* addend, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(addend + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_add_epi8(a, b));
  }
  for (; i < count; ++i) target[i] = static_cast<std::uint8_t>(target[i] + addend[i]);
}

}  // namespace

struct PatchSectionDecoder::State {
  std::array<std::uint8_t, kSectionInputBytes> input{};
  std::size_t inputPos = 0;
  std::size_t inputLength = 0;
  XXH64_state_t hash{};
  // What the frame header declares, compared with the decoded bytes at the frame's end
  // (the library's streaming path skips that check when the last block is empty).
  std::optional<std::uint64_t> declaredSize;
  std::uint64_t decoded = 0;
};

PatchSectionDecoder::PatchSectionDecoder() = default;

PatchSectionDecoder::~PatchSectionDecoder() {
  if (decoder) ZSTD_freeDCtx(decoder);
}

std::int64_t decodeSignMagnitude(std::uint64_t raw) noexcept {
  std::int64_t magnitude = static_cast<std::int64_t>(raw & 0x7FFFFFFFFFFFFFFFull);
  return (raw >> 63) ? -magnitude : magnitude;
}

Result<PatchHeader> readPatchHeader(PositionalFile& file) {
  std::uint64_t fileSize = file.size();
  if (fileSize < kPatchHeaderBytes) return fail(Error::CorruptPatch);
  std::array<std::uint8_t, kPatchHeaderBytes> header{};
  HM_TRY_ASSIGN(auto got, readFully(file, 0, header));
  if (got != header.size()) return fail(Error::CorruptPatch);
  if (std::memcmp(header.data(), "TRDIFF10", 8) != 0) return fail(Error::CorruptPatch);
  std::int64_t control = decodeSignMagnitude(loadLittleEndian(header.data() + 8, 8));
  std::int64_t diff = decodeSignMagnitude(loadLittleEndian(header.data() + 16, 8));
  std::int64_t newSize = decodeSignMagnitude(loadLittleEndian(header.data() + 24, 8));
  if (control < 0 || diff < 0 || newSize < 0) return fail(Error::CorruptPatch);
  std::uint64_t room = fileSize - kPatchHeaderBytes;
  if (std::uint64_t(control) > room) return fail(Error::CorruptPatch);
  if (std::uint64_t(diff) > room - std::uint64_t(control)) return fail(Error::CorruptPatch);
  PatchHeader result;
  result.controlLength = std::uint64_t(control);
  result.diffLength = std::uint64_t(diff);
  result.newSize = std::uint64_t(newSize);
  result.extraLength = room - result.controlLength - result.diffLength;
  return result;
}

Status openPatchSection(PositionalFile& file, PatchSectionDecoder& section, std::uint64_t offset,
                        std::uint64_t length, const CancellationToken* cancel) {
  try {
    if (offset > file.size() || length > file.size() - offset) return fail(Error::CorruptPatch);
    FrameFacts facts;
    {
      auto cursor = std::make_unique<SectionCursor>(file, offset, length);
      HM_TRY_ASSIGN(auto walked, walkFrame(*cursor, cancel));
      facts = walked;
    }
    if (section.decoder) {
      ZSTD_freeDCtx(section.decoder);
      section.decoder = nullptr;
    }
    auto state = std::make_unique<PatchSectionDecoder::State>();
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (!decoder) return fail(Error::OutOfMemory);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, 23)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_forceIgnoreChecksum,
                                            ZSTD_d_ignoreChecksum))) {
      ZSTD_freeDCtx(decoder);
      return fail(Error::OutOfMemory);
    }
    XXH64_reset(&state->hash, 0);
    state->declaredSize = facts.contentSize;
    section.file = &file;
    section.offset = offset;
    section.length = length;
    section.consumed = 0;
    section.windowBytes = facts.window;
    section.expectedChecksum = facts.checksum;
    section.frameEnded = false;
    section.decoder = decoder;
    section.state = std::move(state);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::size_t> readPatchSection(PatchSectionDecoder& section, std::span<std::uint8_t> destination) {
  if (!section.decoder || !section.state) return fail(Error::CorruptPatch);
  PatchSectionDecoder::State& state = *section.state;
  std::size_t placed = 0;
  while (placed < destination.size() && !section.frameEnded) {
    if (state.inputPos == state.inputLength && section.consumed < section.length) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(state.input.size(), section.length - section.consumed));
      HM_TRY_ASSIGN(auto got, readFully(*section.file, section.offset + section.consumed,
                           std::span(state.input.data(), want)));
      if (got == 0) return fail(Error::CorruptPatch);
      section.consumed += got;
      state.inputPos = 0;
      state.inputLength = got;
    }
    ZSTD_inBuffer in{state.input.data(), state.inputLength, state.inputPos};
    ZSTD_outBuffer out{destination.data() + placed, destination.size() - placed, 0};
    std::size_t hint = ZSTD_decompressStream(section.decoder, &out, &in);
    if (ZSTD_isError(hint)) {
      // The decoder's own allocations can fail too; that is no fault of the patch.
      return fail(ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation ? Error::OutOfMemory
                                                                           : Error::MalformedZstdStream);
    }
    bool progressed = out.pos > 0 || in.pos != state.inputPos;
    state.inputPos = in.pos;
    if (out.pos > 0) XXH64_update(&state.hash, destination.data() + placed, out.pos);
    placed += out.pos;
    state.decoded += out.pos;
    if (hint == 0) {
      if (state.declaredSize && *state.declaredSize != state.decoded) return fail(Error::MalformedZstdStream);
      section.frameEnded = true;
      break;
    }
    if (!progressed && state.inputPos == state.inputLength && section.consumed == section.length) {
      return fail(Error::CorruptPatch);  // the frame stops before its last block
    }
  }
  return placed;
}

Status readPatchSource(std::span<const std::uint8_t> source, std::uint64_t offset,
                       std::span<std::uint8_t> destination) {
  if (offset > source.size() || destination.size() > source.size() - offset) {
    return fail(Error::TruncatedPatchSource);
  }
  if (!destination.empty()) std::memcpy(destination.data(), source.data() + offset, destination.size());
  return {};
}

void freePatchSectionBuffers(PatchSectionDecoder& control, PatchSectionDecoder& diff,
                             PatchSectionDecoder& extra) noexcept {
  for (PatchSectionDecoder* section : {&control, &diff, &extra}) {
    if (section->decoder) ZSTD_freeDCtx(section->decoder);
    section->decoder = nullptr;
    section->state.reset();
  }
}

PatchedArchiveReader::PatchedArchiveReader(PatchSectionDecoder& control, PatchSectionDecoder& diff,
                                           PatchSectionDecoder& extra,
                                           std::span<const std::uint8_t> source,
                                           std::uint64_t newSize, const CancellationToken* cancel)
    : control_(control),
      diff_(diff),
      extra_(extra),
      source_(source),
      newSize_(newSize),
      cancel_(cancel) {
  try {
    output_ = std::make_unique<std::array<std::uint8_t, kPatchOutputBytes>>();
  } catch (const std::bad_alloc&) {
    error_ = Error::OutOfMemory;
  }
}

Result<std::size_t> PatchedArchiveReader::read(std::span<std::byte> destination) {
  if (destination.empty()) return std::size_t{0};
  if (outStart_ == outEnd_ && destination.size() >= kPatchOutputBytes) {
    // Nothing buffered and room for a whole piece: produce it in place, saving a copy.
    if (error_) return fail(Error::ReadFailed);
    outStart_ = outEnd_ = 0;
    if (finished_) return std::size_t{0};
    auto produced = step(reinterpret_cast<std::uint8_t*>(destination.data()), kPatchOutputBytes);
    if (!produced) {
      stick(produced.error());
      return fail(Error::ReadFailed);
    }
    return produced;
  }
  if (outStart_ == outEnd_) {
    HM_TRY_ASSIGN(auto filled, applyPatchStep());
    if (filled == 0) return std::size_t{0};
  }
  std::size_t n = std::min(destination.size(), outEnd_ - outStart_);
  std::memcpy(destination.data(), output_->data() + outStart_, n);
  outStart_ += n;
  return n;
}

Result<std::size_t> PatchedArchiveReader::applyPatchStep() {
  if (error_) return fail(Error::ReadFailed);
  if (outStart_ > 0) {
    std::memmove(output_->data(), output_->data() + outStart_, outEnd_ - outStart_);
    outEnd_ -= outStart_;
    outStart_ = 0;
  }
  if (finished_) return std::size_t{0};
  std::size_t room = output_->size() - outEnd_;
  if (room == 0) return std::size_t{0};
  auto produced = step(output_->data() + outEnd_, room);
  if (!produced) {
    stick(produced.error());
    return fail(Error::ReadFailed);
  }
  outEnd_ += *produced;
  return produced;
}

Result<std::size_t> PatchedArchiveReader::step(std::uint8_t* target, std::size_t room) {
  if (cancel_) HM_TRY(cancel_->check());
  for (;;) {
    if (addLeft_ > 0) return produceAdded(target, room);
    if (extraLeft_ > 0) return produceExtra(target, room);
    if (seekPending_) {
      std::int64_t moved = 0;
      if (__builtin_add_overflow(oldPosition_, pendingSeek_, &moved)) return fail(Error::CorruptPatch);
      oldPosition_ = moved;
      seekPending_ = false;
    }
    HM_TRY_ASSIGN(bool taken, takeControlRecord());
    if (!taken) break;
    if (cancel_) HM_TRY(cancel_->check());
  }
  if (produced_ != newSize_) return fail(Error::CorruptPatch);
  HM_TRY(checkPatchEnd());
  finished_ = true;
  return std::size_t{0};
}

Result<std::size_t> PatchedArchiveReader::produceAdded(std::uint8_t* target, std::size_t room) {
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(addLeft_, room));
  std::span<std::uint8_t> out(target, k);
  HM_TRY_ASSIGN(auto got, readPatchSection(diff_, out));
  if (got != k) return fail(Error::CorruptPatch);
  HM_TRY(addOldBytes(out));
  std::int64_t moved = 0;
  if (__builtin_add_overflow(oldPosition_, static_cast<std::int64_t>(k), &moved)) {
    return fail(Error::CorruptPatch);
  }
  oldPosition_ = moved;
  addLeft_ -= k;
  produced_ += k;
  return k;
}

Status PatchedArchiveReader::addOldBytes(std::span<std::uint8_t> out) {
  // The old bytes under this step: [max(old, 0), min(old + k, source length)). The end
  // saturates instead of overflowing; a position that would overflow fails in the caller.
  std::int64_t old = oldPosition_;
  std::int64_t k = static_cast<std::int64_t>(out.size());
  std::int64_t sourceLength = static_cast<std::int64_t>(source_.size());
  std::int64_t begin = std::max<std::int64_t>(old, 0);
  std::int64_t end = old > kInt64Max - k ? kInt64Max : old + k;
  end = std::min(end, sourceLength);
  if (end <= begin) return {};
  std::size_t count = static_cast<std::size_t>(end - begin);
  std::size_t at = static_cast<std::size_t>(begin - old);
  // The range was clipped to the source above, so the check cannot fail; the bytes
  // are added straight from the source rather than through a copy.
  if (static_cast<std::uint64_t>(begin) > source_.size() || count > source_.size() - begin) {
    return fail(Error::TruncatedPatchSource);
  }
  addBytes(out.data() + at, source_.data() + begin, count);
  return {};
}

Result<std::size_t> PatchedArchiveReader::produceExtra(std::uint8_t* target, std::size_t room) {
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(extraLeft_, room));
  HM_TRY_ASSIGN(auto got, readPatchSection(extra_, std::span(target, k)));
  if (got != k) return fail(Error::CorruptPatch);
  extraLeft_ -= k;
  produced_ += k;
  return k;
}

Result<bool> PatchedArchiveReader::takeControlRecord() {
  std::array<std::uint8_t, 24> record{};
  HM_TRY_ASSIGN(auto got, readPatchSection(control_, record));
  if (got == 0) return false;
  if (got != record.size()) return fail(Error::CorruptPatch);
  std::uint64_t limit = newSize_ > (std::numeric_limits<std::uint64_t>::max() - 1024) / 2
                            ? std::numeric_limits<std::uint64_t>::max()
                            : newSize_ * 2 + 1024;
  if (records_ >= limit) return fail(Error::CorruptPatch);
  ++records_;
  std::int64_t add = decodeSignMagnitude(loadLittleEndian(record.data(), 8));
  std::int64_t extra = decodeSignMagnitude(loadLittleEndian(record.data() + 8, 8));
  std::int64_t seek = decodeSignMagnitude(loadLittleEndian(record.data() + 16, 8));
  if (add < 0 || extra < 0) return fail(Error::CorruptPatch);
  std::uint64_t remaining = newSize_ - produced_;
  if (std::uint64_t(add) > remaining || std::uint64_t(extra) > remaining - std::uint64_t(add)) {
    return fail(Error::CorruptPatch);
  }
  addLeft_ = std::uint64_t(add);
  extraLeft_ = std::uint64_t(extra);
  pendingSeek_ = seek;
  seekPending_ = true;
  return true;
}

Status PatchedArchiveReader::checkPatchEnd() {
  for (PatchSectionDecoder* section : {&diff_, &extra_}) {
    std::uint8_t probe = 0;
    HM_TRY_ASSIGN(auto more, readPatchSection(*section, std::span(&probe, 1)));
    if (more != 0) return fail(Error::CorruptPatch);
  }
  for (PatchSectionDecoder* section : {&control_, &diff_, &extra_}) {
    if (section->expectedChecksum &&
        static_cast<std::uint32_t>(XXH64_digest(&section->state->hash)) != *section->expectedChecksum) {
      return fail(Error::PatchChecksumMismatch);
    }
  }
  return {};
}

}  // namespace hm
