#include "extractor/archive/zstd_stream_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <xxhash.h>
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
    case ZSTD_error_memory_allocation:
      return Error::OutOfMemory;
    default:
      return Error::MalformedZstdStream;
  }
}

}  // namespace

// The library decides some questions differently depending on how much input and output
// room one call happens to get: when the whole frame is in the input and the output can
// hold its declared content, it decodes the frame in one step, skipping its window check
// and checking the declared size before the checksum, where the streaming path does the
// opposite and misses two malformed shapes. A verdict that depends on the read size would
// let a package through one route and not another, so this reader takes those questions
// away from it: each frame's header is read here first (its window refused before any of
// its content is decoded) and handed to the decoder on its own, which keeps the library on
// its streaming path; the declared size, the block shapes and the content checksum are
// checked here, in that order, at the end of each frame.
struct ZstdStreamReader::State {
  ZSTD_DCtx* context = nullptr;
  std::size_t maxWindowBytes = 0;
  bool verifyChecksum = true;
  std::vector<std::byte> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool sourceEnded = false;
  // True between frames: at the start, and after a frame was completely decoded, until
  // the next frame's header has been read.
  bool atFrameBoundary = true;
  bool sawFrame = false;

  // The current frame, made afresh for each frame.
  struct Frame {
    std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> header{};
    std::size_t headerBytes = 0;
    bool data = false;  // a data frame (not a skippable one) whose header was read
    unsigned long long declaredSize = ZSTD_CONTENTSIZE_UNKNOWN;
    bool hashing = false;  // its content checksum is verified
    XXH64_state_t hash{};
    std::uint64_t decoded = 0;
    // A walk over the block headers of the bytes the decoder consumed: the library's
    // streaming path lets a compressed block of no bytes through, and reaches the
    // checksum without comparing the declared size when the last block is empty.
    std::array<std::uint8_t, 3> blockHeader{};
    std::size_t blockHeaderBytes = 0;
    std::uint64_t skipLeft = 0;  // content bytes of the current block still to pass over
    bool afterLastBlock = false;
    std::array<std::uint8_t, 4> checksum{};
    std::size_t checksumBytes = 0;
    bool malformed = false;

    void walkBlocks(std::span<const std::byte> bytes) noexcept {
      while (!bytes.empty() && !malformed) {
        if (skipLeft > 0) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft, bytes.size()));
          skipLeft -= take;
          bytes = bytes.subspan(take);
          continue;
        }
        if (afterLastBlock) {
          // The content checksum; the decoder ends the frame after its fourth byte.
          std::size_t take = std::min(bytes.size(), checksum.size() - checksumBytes);
          std::memcpy(checksum.data() + checksumBytes, bytes.data(), take);
          checksumBytes += take;
          return;
        }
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
    void track(std::span<const std::byte> consumed, std::span<const std::byte> produced) noexcept {
      decoded += produced.size();
      if (hashing && !produced.empty()) XXH64_update(&hash, produced.data(), produced.size());
      if (data) walkBlocks(consumed);
    }
  };
  Frame frame;

  // Moves the next frame's header from the input into `frame.header`. Nothing while more
  // input is needed; the header's facts once it is whole.
  Result<std::optional<ZSTD_frameHeader>> gatherHeader() {
    for (;;) {
      ZSTD_frameHeader facts{};
      std::size_t need = ZSTD_getFrameHeader(&facts, frame.header.data(), frame.headerBytes);
      if (ZSTD_isError(need)) return fail(mapZstdError(need));
      if (need == 0) return std::optional<ZSTD_frameHeader>(facts);
      if (need > frame.header.size()) return fail(Error::MalformedZstdStream);
      if (in.pos == in.size) return std::optional<ZSTD_frameHeader>();
      std::size_t take = std::min(need - frame.headerBytes, in.size - in.pos);
      std::memcpy(frame.header.data() + frame.headerBytes, static_cast<const std::byte*>(in.src) + in.pos, take);
      frame.headerBytes += take;
      in.pos += take;
    }
  }

  // Reads the next frame's header as far as the input goes; once it is whole, refuses a
  // window above the limit and hands the header alone to the decoder.
  Status beginFrame(ZSTD_outBuffer& out) {
    HM_TRY_ASSIGN(auto facts, gatherHeader());
    if (!facts) return {};
    if (facts->frameType == ZSTD_frame) {
      if (facts->windowSize > maxWindowBytes) return fail(Error::ZstdWindowTooLarge);
      frame.data = true;
      frame.declaredSize = facts->frameContentSize;
      frame.hashing = verifyChecksum && facts->checksumFlag != 0;
      if (frame.hashing) XXH64_reset(&frame.hash, 0);
    }
    atFrameBoundary = false;
    ZSTD_inBuffer header{frame.header.data(), frame.headerBytes, 0};
    std::size_t hint = ZSTD_decompressStream(context, &out, &header);
    if (ZSTD_isError(hint)) return fail(mapZstdError(hint));
    if (header.pos != header.size || out.pos != 0) return fail(Error::Unexpected);
    if (hint == 0) return endFrame();  // a skippable frame with nothing to skip
    return {};
  }

  // At the end of a frame: its content must be the size its header declared and its
  // blocks well formed, and then match its checksum.
  Status endFrame() {
    if (frame.malformed || (frame.declaredSize != ZSTD_CONTENTSIZE_UNKNOWN && frame.declaredSize != frame.decoded)) {
      return fail(Error::MalformedZstdStream);
    }
    if (frame.hashing) {
      if (frame.checksumBytes != frame.checksum.size()) return fail(Error::MalformedZstdStream);
      std::uint32_t expected = frame.checksum[0] | (frame.checksum[1] << 8) | (frame.checksum[2] << 16) |
                               (std::uint32_t(frame.checksum[3]) << 24);
      if (static_cast<std::uint32_t>(XXH64_digest(&frame.hash)) != expected) {
        return fail(Error::ZstdChecksumMismatch);
      }
    }
    frame = {};
    atFrameBoundary = true;
    sawFrame = true;
    return {};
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
    state->verifyChecksum = options.verifyChecksum;
    if (ZSTD_isError(ZSTD_DCtx_setMaxWindowSize(state->context, options.maxWindowBytes))) {
      return fail(Error::ZstdWindowTooLarge);
    }
    // The content checksum is verified here, after the declared size.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(state->context, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum))) {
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
  auto stop = [&](Error error) -> Result<std::size_t> {
    error_ = error;
    return fail(error);
  };
  ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
  while (out.pos == 0) {
    if (s.in.pos == s.in.size && !s.sourceEnded) {
      auto got = compressed_.read(s.input);
      if (!got) return stop(got.error());
      s.in = ZSTD_inBuffer{s.input.data(), *got, 0};
      if (*got == 0) s.sourceEnded = true;
    }
    if (s.atFrameBoundary) {
      if (s.in.pos == s.in.size && s.sourceEnded) {
        // The source is done between frames: the end, provided there was a frame at all.
        if (s.frame.headerBytes > 0) return stop(Error::UnexpectedEndOfStream);
        if (s.sawFrame) return std::size_t{0};
        return stop(Error::MalformedZstdStream);
      }
      Status begun = s.beginFrame(out);
      if (!begun) return stop(begun.error());
      continue;
    }
    std::size_t before = s.in.pos;
    std::size_t producedBefore = out.pos;
    std::size_t hint = ZSTD_decompressStream(s.context, &out, &s.in);
    if (ZSTD_isError(hint)) return stop(mapZstdError(hint));
    s.frame.track(std::span<const std::byte>(s.input.data() + before, s.in.pos - before),
                  std::span<const std::byte>(buffer.data() + producedBefore, out.pos - producedBefore));
    if (s.frame.malformed) return stop(Error::MalformedZstdStream);
    if (hint == 0) {
      // A frame ended; another may follow.
      Status ended = s.endFrame();
      if (!ended) return stop(ended.error());
    } else if (out.pos == 0 && s.in.pos == s.in.size && s.sourceEnded) {
      // Nothing more can come out: the source ended inside a frame.
      return stop(Error::UnexpectedEndOfStream);
    }
  }
  decoded_ += out.pos;
  return out.pos;
}

}  // namespace hm
