#include "extractor/archive/zstd_stream_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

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
    std::size_t hint = ZSTD_decompressStream(s.context, &out, &s.in);
    if (ZSTD_isError(hint)) {
      error_ = mapZstdError(hint);
      return fail(*error_);
    }
    if (s.in.pos != before || out.pos != 0) {
      s.sawFrame = true;
      s.atFrameBoundary = false;
    }
    if (hint == 0) s.atFrameBoundary = true;  // a frame ended; another may follow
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
