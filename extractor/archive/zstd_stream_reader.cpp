#include "extractor/archive/zstd_stream_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace hm {

namespace {

Error mapZstdError(std::size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
      return Error::ZstdWindowTooLarge;
    case ZSTD_error_checksum_wrong:
      return Error::ZstdChecksumMismatch;
    case ZSTD_error_memory_allocation:
      return Error::OutOfMemory;
    default:
      return Error::MalformedZstdStream;
  }
}

// A block that would take a frame past the content size it declared.
bool exceedsDeclared(unsigned long long declared, std::uint64_t decoded, std::size_t more) noexcept {
  return declared != ZSTD_CONTENTSIZE_UNKNOWN && (decoded > declared || more > declared - decoded);
}

}  // namespace

// The library's own streaming call decides some questions differently depending on how
// much input and output room one call happens to get (it decodes a whole frame in one
// step when it can, skipping the window check; it hands out a raw block's bytes as they
// arrive), so how much a caller received before a failure, and which failure, would
// depend on how the compressed bytes were cut. This reader drives the library one unit at
// a time instead (a frame header, a block header, a whole block, a checksum), so that it
// decides alone: each frame's header is read here first and its window refused before any
// of its content is decoded; each block is decoded whole into the reader's own window
// buffer and its size checked against what the frame declares before any of its bytes is
// handed out; at a frame's end the declared size is compared before the checksum. What a
// caller receives before a failure, and the failure, are then fixed by the compressed
// bytes alone. The window buffer is laid out as the library's own streaming decoder lays
// out its buffer: each block decoded behind the previous one, starting over at the front
// once the room left could not hold another whole block.
struct ZstdStreamReader::State {
  ZSTD_DCtx* context = nullptr;
  std::size_t maxWindowBytes = 0;

  // The compressed input: what the last read of the source gave, and where a unit that
  // two reads cut apart is put together.
  std::vector<std::byte> input;
  std::size_t inPos = 0;
  std::size_t inEnd = 0;
  bool sourceEnded = false;
  std::vector<std::byte> unit;

  // The decoded window. A block is decoded at `blockStart`; its bytes [handedOut, blockEnd)
  // are still the caller's to take.
  std::unique_ptr<std::byte[]> window;
  std::size_t windowCapacity = 0;
  std::size_t windowSize = 0;
  std::size_t blockStart = 0;
  std::size_t handedOut = 0;
  std::size_t blockEnd = 0;

  enum class Place : std::uint8_t { betweenFrames, dataFrame, skippableFrame };
  Place place = Place::betweenFrames;
  bool sawFrame = false;

  // The current frame.
  std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header{};
  std::size_t headerBytes = 0;
  unsigned long long declaredSize = ZSTD_CONTENTSIZE_UNKNOWN;
  std::size_t blockSizeMax = 0;
  std::uint64_t decoded = 0;
  std::uint64_t skipLeft = 0;

  bool pending() const noexcept { return handedOut < blockEnd; }

  // Reads the source again once every byte of the last read was used. False at its end.
  Result<bool> refill(ByteReader& source) {
    if (inPos < inEnd) return true;
    if (sourceEnded) return false;
    HM_TRY_ASSIGN(std::size_t got, source.read(input));
    inPos = 0;
    inEnd = got;
    if (got == 0) sourceEnded = true;
    return got != 0;
  }

  // The next `count` bytes of the compressed stream, in one piece: in place when the last
  // read holds them all, else put together in `unit`. The source ending first is
  // `UnexpectedEndOfStream` (every unit lies inside a frame).
  Result<const std::byte*> take(ByteReader& source, std::size_t count) {
    if (inEnd - inPos >= count) {
      const std::byte* at = input.data() + inPos;
      inPos += count;
      return at;
    }
    unit.resize(count);
    std::size_t filled = 0;
    while (filled < count) {
      HM_TRY_ASSIGN(bool more, refill(source));
      if (!more) return fail(Error::UnexpectedEndOfStream);
      const std::size_t n = std::min(count - filled, inEnd - inPos);
      std::memcpy(unit.data() + filled, input.data() + inPos, n);
      filled += n;
      inPos += n;
    }
    return unit.data();
  }

  // Moves the next frame's header from the input into `header`; its facts once it is
  // whole, nothing at the end of the stream.
  Result<std::optional<ZSTD_frameHeader>> readHeader(ByteReader& source) {
    for (;;) {
      ZSTD_frameHeader facts{};
      const std::size_t need = ZSTD_getFrameHeader(&facts, header.data(), headerBytes);
      if (ZSTD_isError(need)) return fail(mapZstdError(need));
      if (need == 0) return std::optional<ZSTD_frameHeader>(facts);
      if (need > header.size()) return fail(Error::MalformedZstdStream);
      HM_TRY_ASSIGN(bool more, refill(source));
      if (!more) {
        // The source is done: between frames that is the end, provided there was a frame.
        if (headerBytes > 0) return fail(Error::UnexpectedEndOfStream);
        if (!sawFrame) return fail(Error::MalformedZstdStream);
        return std::optional<ZSTD_frameHeader>();
      }
      const std::size_t n = std::min(need - headerBytes, inEnd - inPos);
      std::memcpy(header.data() + headerBytes, input.data() + inPos, n);
      headerBytes += n;
      inPos += n;
    }
  }

  // Starts the next frame: refuses a window above the limit, makes room for the frame's
  // window and hands the header to the decoder. False at the end of the stream.
  Result<bool> beginFrame(ByteReader& source) {
    HM_TRY_ASSIGN(auto facts, readHeader(source));
    if (!facts) return false;
    const std::size_t headerSize = headerBytes;
    headerBytes = 0;
    if (facts->frameType == ZSTD_skippableFrame) {
      place = Place::skippableFrame;
      skipLeft = facts->frameContentSize;
      return true;
    }
    if (facts->windowSize > maxWindowBytes) return fail(Error::ZstdWindowTooLarge);
    // As the library's streaming decoder sizes its own buffer: the window (at least the
    // format's smallest), room for a block behind it and for the literals of the next.
    const unsigned long long windowBytes = std::max<unsigned long long>(facts->windowSize, 1u << ZSTD_WINDOWLOG_MIN);
    const std::size_t needed = ZSTD_decodingBufferSize_min(windowBytes, facts->frameContentSize);
    if (ZSTD_isError(needed)) return fail(mapZstdError(needed));
    if (!window || needed > windowCapacity) {
      window.reset();
      windowCapacity = 0;
      window.reset(new std::byte[std::max<std::size_t>(needed, 1)]);
      windowCapacity = needed;
    }
    windowSize = needed;
    blockStart = handedOut = blockEnd = 0;
    declaredSize = facts->frameContentSize;
    blockSizeMax = facts->blockSizeMax;
    decoded = 0;
    place = Place::dataFrame;

    const std::size_t begun = ZSTD_decompressBegin(context);
    if (ZSTD_isError(begun)) return fail(mapZstdError(begun));
    for (std::size_t fed = 0; fed < headerSize;) {
      const std::size_t n = ZSTD_nextSrcSizeToDecompress(context);
      if (n == 0 || n > headerSize - fed) return fail(Error::Unexpected);
      const std::size_t done = ZSTD_decompressContinue(context, nullptr, 0, header.data() + fed, n);
      if (ZSTD_isError(done)) return fail(mapZstdError(done));
      fed += n;
    }
    return true;
  }

  // Passes over the content of a skippable frame.
  Status skip(ByteReader& source) {
    while (skipLeft > 0) {
      HM_TRY_ASSIGN(bool more, refill(source));
      if (!more) return fail(Error::UnexpectedEndOfStream);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, inEnd - inPos));
      inPos += n;
      skipLeft -= n;
    }
    place = Place::betweenFrames;
    sawFrame = true;
    return {};
  }

  // Hands the next unit of the current data frame to the decoder. A block's bytes become
  // pending only once the whole block is decoded and within the declared size; the frame
  // ends once the decoder wants nothing more, its declared size met.
  Status decodeUnit(ByteReader& source) {
    const std::size_t count = ZSTD_nextSrcSizeToDecompress(context);
    if (count == 0) return endFrame();
    const ZSTD_nextInputType_e kind = ZSTD_nextInputType(context);
    // Past the last block the content is whole: its size is judged before its checksum.
    if (kind == ZSTDnit_checksum && declaredSize != ZSTD_CONTENTSIZE_UNKNOWN && declaredSize != decoded) {
      return fail(Error::MalformedZstdStream);
    }
    HM_TRY_ASSIGN(const std::byte* bytes, take(source, count));
    if (kind == ZSTDnit_blockHeader) {
      // A compressed block of no bytes, which the decoder lets through.
      const std::uint32_t value = std::to_integer<std::uint32_t>(bytes[0]) |
                                  (std::to_integer<std::uint32_t>(bytes[1]) << 8) |
                                  (std::to_integer<std::uint32_t>(bytes[2]) << 16);
      if (((value >> 1) & 3) == 2 && (value >> 3) == 0) return fail(Error::MalformedZstdStream);
    }
    const bool block = kind == ZSTDnit_block || kind == ZSTDnit_lastBlock;
    std::byte* at = block ? window.get() + blockStart : nullptr;
    const std::size_t room = block ? windowSize - blockStart : 0;
    const std::size_t produced = ZSTD_decompressContinue(context, at, room, bytes, count);
    if (ZSTD_isError(produced)) return fail(mapZstdError(produced));
    if (produced == 0) return {};
    if (exceedsDeclared(declaredSize, decoded, produced)) return fail(Error::MalformedZstdStream);
    decoded += produced;
    handedOut = blockStart;
    blockEnd = blockStart + produced;
    return {};
  }

  // After the caller took a whole block: the next one goes behind it, or to the front of
  // the window once a whole block might no longer fit.
  void blockTaken() noexcept {
    blockStart = blockEnd;
    if (windowSize < declaredSize && blockStart + blockSizeMax > windowSize) blockStart = 0;
    handedOut = blockEnd = blockStart;
  }

  Status endFrame() {
    if (declaredSize != ZSTD_CONTENTSIZE_UNKNOWN && declaredSize != decoded) return fail(Error::MalformedZstdStream);
    place = Place::betweenFrames;
    sawFrame = true;
    return {};
  }

  // Decodes until a block's bytes are pending; false at the end of the stream.
  Result<bool> advance(ByteReader& source) {
    while (!pending()) {
      switch (place) {
        case Place::betweenFrames: {
          HM_TRY_ASSIGN(bool more, beginFrame(source));
          if (!more) return false;
          break;
        }
        case Place::skippableFrame:
          HM_TRY(skip(source));
          break;
        case Place::dataFrame:
          HM_TRY(decodeUnit(source));
          break;
      }
    }
    return true;
  }

  ~State() {
    if (context != nullptr) ZSTD_freeDCtx(context);
  }
};

ZstdStreamReader::ZstdStreamReader(ByteReader& compressed, std::unique_ptr<State> state) noexcept
    : compressed_(compressed), state_(std::move(state)) {}

ZstdStreamReader::~ZstdStreamReader() = default;

Result<std::unique_ptr<ZstdStreamReader>> ZstdStreamReader::open(ByteReader& compressed,
                                                                const ZstdStreamOptions& options) {
  try {
    auto state = std::make_unique<State>();
    state->context = ZSTD_createDCtx();
    if (state->context == nullptr) return fail(Error::OutOfMemory);
    state->maxWindowBytes = options.maxWindowBytes;
    // The decoder checks a frame's content checksum after its declared size.
    const int checksum = options.verifyChecksum ? ZSTD_d_validateChecksum : ZSTD_d_ignoreChecksum;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(state->context, ZSTD_d_forceIgnoreChecksum, checksum))) {
      return fail(Error::Unexpected);
    }
    state->input.resize(options.inputBufferBytes == 0 ? 1 : options.inputBufferBytes);
    return std::unique_ptr<ZstdStreamReader>(new ZstdStreamReader(compressed, std::move(state)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::size_t> ZstdStreamReader::read(std::span<std::byte> buffer) {
  if (error_) return fail(*error_);
  if (buffer.empty()) return std::size_t{0};
  State& s = *state_;
  try {
    auto more = s.advance(compressed_);
    if (!more) {
      error_ = more.error();
      return fail(*error_);
    }
    if (!*more) return std::size_t{0};
  } catch (const std::bad_alloc&) {
    error_ = Error::OutOfMemory;
    return fail(*error_);
  }
  const std::size_t n = std::min(buffer.size(), s.blockEnd - s.handedOut);
  std::memcpy(buffer.data(), s.window.get() + s.handedOut, n);
  s.handedOut += n;
  if (!s.pending()) s.blockTaken();
  decoded_ += n;
  return n;
}

}  // namespace hm
