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

struct ZstdStreamReader::State {
  ZSTD_DCtx* context = nullptr;
  std::vector<std::byte> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool sourceEnded = false;
  // True between frames: at the start, and after a frame was completely decoded.
  bool atFrameBoundary = true;
  bool sawFrame = false;
  // The checks of the current frame, made afresh for each frame.
  struct FrameCheck {
    // The current frame's first bytes until its header can be read, then what the header
    // declares, and a walk over the block headers of the bytes the decoder consumed. The
    // library's streaming path lets two malformed frames through that its one-call path
    // (and `zstd -d`) refuse: a declared content size the blocks do not fill when the last
    // block is empty, and a compressed block of no bytes. Both are checked here.
    std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header{};
    std::size_t headerBytes = 0;
    bool headerRead = false;
    bool walking = false;  // a data frame whose header was read
    unsigned long long declaredSize = ZSTD_CONTENTSIZE_UNKNOWN;
    std::uint64_t frameDecoded = 0;
    std::array<std::uint8_t, 3> blockHeader{};
    std::size_t blockHeaderBytes = 0;
    std::uint64_t skipLeft = 0;  // content bytes of the current block still to pass over
    bool afterLastBlock = false;
    bool malformed = false;

    void walkBlocks(std::span<const std::byte> bytes) noexcept {
      while (!bytes.empty() && !malformed) {
        if (skipLeft > 0) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, bytes.size()));
          skipLeft -= take;
          bytes = bytes.subspan(take);
          continue;
        }
        if (afterLastBlock) return;  // the checksum
        blockHeader[blockHeaderBytes++] = static_cast<std::uint8_t>(bytes.front());
        bytes = bytes.subspan(1);
        if (blockHeaderBytes < blockHeader.size()) continue;
        blockHeaderBytes = 0;
        std::uint32_t value = blockHeader[0] | (blockHeader[1] << 8) | (std::uint32_t(blockHeader[2]) << 16);
        unsigned type = (value >> 1) & 3;
        std::uint32_t size = value >> 3;
        if (type == 2 && size == 0) malformed = true;
        skipLeft = type == 1 ? 1 : size;  // an RLE block holds one byte
        afterLastBlock = (value & 1) != 0;
      }
    }

    // Takes note of the bytes the decoder consumed and produced in one call.
    void track(std::span<const std::byte> consumed, std::size_t produced) noexcept {
      frameDecoded += produced;
      if (!headerRead && !consumed.empty()) {
        std::size_t take = std::min(consumed.size(), header.size() - headerBytes);
        std::memcpy(header.data() + headerBytes, consumed.data(), take);
        headerBytes += take;
        consumed = consumed.subspan(take);
        ZSTD_frameHeader facts{};
        std::size_t need = ZSTD_getFrameHeader(&facts, header.data(), headerBytes);
        if (need != 0 && !ZSTD_isError(need) && headerBytes < header.size()) return;
        headerRead = true;
        // A skippable frame's size is that of its ignored content; a broken header is the
        // decoder's own error to report.
        if (need == 0 && facts.frameType == ZSTD_frame && facts.headerSize <= headerBytes) {
          declaredSize = facts.frameContentSize;
          walking = true;
          walkBlocks(std::span<const std::byte>(header).subspan(facts.headerSize, headerBytes - facts.headerSize));
        }
      }
      if (walking) walkBlocks(consumed);
    }
  };
  FrameCheck frame;

  // At the end of a frame: whether its content matched the size its header declared.
  bool frameEndedWhole() noexcept {
    bool whole = !frame.malformed && (frame.declaredSize == ZSTD_CONTENTSIZE_UNKNOWN ||
                                      frame.declaredSize == frame.frameDecoded);
    frame = {};
    return whole;
  }

  ~State() {
    if (context != nullptr) ZSTD_freeDCtx(context);
  }
};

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

}  // namespace

ZstdStreamReader::ZstdStreamReader(ByteReader& compressed, std::unique_ptr<State> state) noexcept
    : compressed_(compressed), state_(std::move(state)) {}

ZstdStreamReader::~ZstdStreamReader() = default;

Result<std::unique_ptr<ZstdStreamReader>> ZstdStreamReader::open(ByteReader& compressed,
                                                                const ZstdStreamOptions& options) {
  try {
    auto state = std::make_unique<State>();
    state->context = ZSTD_createDCtx();
    if (state->context == nullptr) return fail(Error::OutOfMemory);
    if (ZSTD_isError(ZSTD_DCtx_setMaxWindowSize(state->context, options.maxWindowBytes))) {
      return fail(Error::ZstdWindowTooLarge);
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(
            state->context, ZSTD_d_forceIgnoreChecksum,
            options.verifyChecksum ? ZSTD_d_validateChecksum : ZSTD_d_ignoreChecksum))) {
      return fail(Error::Unexpected);
    }
    state->input.resize(options.inputBufferBytes == 0 ? 1 : options.inputBufferBytes);
    state->in = ZSTD_inBuffer{state->input.data(), 0, 0};
    return std::unique_ptr<ZstdStreamReader>(new ZstdStreamReader(compressed, std::move(state)));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::size_t> ZstdStreamReader::read(std::span<std::byte> buffer) {
  if (error_) return fail(*error_);
  if (buffer.empty()) return std::size_t{0};
  State& s = *state_;
  ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
  while (out.pos == 0) {
    if (s.in.pos == s.in.size && !s.sourceEnded) {
      auto got = compressed_.read(s.input);
      if (!got) {
        error_ = got.error();
        return fail(*error_);
      }
      s.in = ZSTD_inBuffer{s.input.data(), *got, 0};
      if (*got == 0) s.sourceEnded = true;
    }
    if (s.in.pos == s.in.size && s.sourceEnded && s.atFrameBoundary) {
      // The source is done between frames: the end, provided there was a frame at all.
      if (s.sawFrame) return std::size_t{0};
      error_ = Error::MalformedZstdStream;
      return fail(*error_);
    }
    std::size_t before = s.in.pos;
    std::size_t producedBefore = out.pos;
    std::size_t hint = ZSTD_decompressStream(s.context, &out, &s.in);
    if (ZSTD_isError(hint)) {
      error_ = mapZstdError(hint);
      return fail(*error_);
    }
    if (s.in.pos != before || out.pos != 0) {
      s.sawFrame = true;
      s.atFrameBoundary = false;
    }
    s.frame.track(std::span<const std::byte>(s.input.data() + before, s.in.pos - before), out.pos - producedBefore);
    if (s.frame.malformed) {
      error_ = Error::MalformedZstdStream;
      return fail(*error_);
    }
    if (hint == 0) {
      // A frame ended; another may follow.
      s.atFrameBoundary = true;
      if (!s.frameEndedWhole()) {
        error_ = Error::MalformedZstdStream;
        return fail(*error_);
      }
    }
    if (out.pos == 0 && s.in.pos == s.in.size && s.sourceEnded && !s.atFrameBoundary) {
      // Nothing more can come out: the source ended inside a frame.
      error_ = Error::UnexpectedEndOfStream;
      return fail(*error_);
    }
  }
  decoded_ += out.pos;
  return out.pos;
}

}  // namespace hm
