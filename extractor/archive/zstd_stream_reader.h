#pragma once
// A thin streaming Zstandard decoder over a ByteReader, shared by the installer (the
// package's ".tar.zst" archive) and by anything else that feeds a compressed archive to
// the tar extractor. Nothing but the decoder's window (a frame's window and room for two
// blocks), one input buffer and room for one block's input is held. Frames whose window
// exceeds the configured maximum are refused before any of their content is decoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/error.h"

namespace hm {

inline constexpr std::size_t kInstallerMaxZstdWindow = 8'388'608;  // 8 MiB

struct ZstdStreamOptions {
  // Largest window a frame may declare, in bytes (a frame declaring more fails with
  // ZstdWindowTooLarge).
  std::size_t maxWindowBytes = kInstallerMaxZstdWindow;
  // Verify each frame's content checksum when the frame carries one
  // (ZstdChecksumMismatch at the end of a frame that does not match).
  bool verifyChecksum = true;
  // Bytes pulled from the compressed source per read.
  std::size_t inputBufferBytes = 128 * 1024;
};

// Decodes one or more concatenated frames (skippable frames are passed over) until the
// compressed source ends. The source must stay alive while this reader is used.
// Errors of read(): the source's own errors; ZstdWindowTooLarge; ZstdChecksumMismatch;
// MalformedZstdStream (anything the decoder rejects, including an empty source, garbage
// after a frame, a frame whose content is not the size its header declares, and an empty
// compressed block); UnexpectedEndOfStream (the source ends inside a frame);
// OutOfMemory. The verdict, the error name and every byte handed out before a failure
// depend only on the compressed bytes, never on the size of the reads, of the input
// buffer or of the pieces the source gives: a frame's window is judged from its header
// before any of its content is decoded, a block's bytes are handed out only once the
// whole block is decoded and within the size its frame declares, and at a frame's end its
// declared size is compared before its checksum. So a reader of the decoded stream (the
// tar reader) meets the same bytes and the same failure however a download arrives. Once
// read() failed, every later call fails with the same error.
class ZstdStreamReader final : public ByteReader {
 public:
  static Result<std::unique_ptr<ZstdStreamReader>> open(ByteReader& compressed,
                                                         const ZstdStreamOptions& options = {});
  ~ZstdStreamReader() override;
  ZstdStreamReader(const ZstdStreamReader&) = delete;
  ZstdStreamReader& operator=(const ZstdStreamReader&) = delete;

  Result<std::size_t> read(std::span<std::byte> buffer) override;

  // The error the decoder itself recorded, if any (callers that wrap this reader report
  // it in preference to the error their own reader derived from a failed read).
  std::optional<Error> decoderError() const noexcept { return error_; }

  // Bytes decoded so far.
  std::uint64_t decodedBytes() const noexcept { return decoded_; }

 private:
  struct State;
  ZstdStreamReader(ByteReader& compressed, std::unique_ptr<State> state) noexcept;

  ByteReader& compressed_;
  std::unique_ptr<State> state_;
  std::optional<Error> error_;
  std::uint64_t decoded_ = 0;
};

}  // namespace hm
