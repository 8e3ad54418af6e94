#pragma once
// The patch format that turns the exact tar of one version into the next: a 32-byte
// header ("TRDIFF10", then the control length, the diff length and the new size as
// sign-magnitude little-endian 64-bit integers) and three Zstandard sections (control
// records, difference bytes, extra bytes). Each section must be exactly one well-formed
// frame, which is walked before anything is decoded. The new archive comes out as a
// stream in pieces of at most 64 KiB; the old archive is held in memory by the caller and
// the patch file is read by position.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "extractor/archive/byte_stream.h"
#include "extractor/archive/cancellation_token.h"
#include "extractor/foundation/error.h"

struct ZSTD_DCtx_s;

namespace hm {

inline constexpr std::uint64_t kPatchHeaderBytes = 32;
inline constexpr std::uint64_t kMaxPatchWindowBytes = 8388608;  // 8 MiB
inline constexpr std::size_t kPatchOutputBytes = 65536;

// The patch file, read by position.
class PositionalFile {
 public:
  virtual ~PositionalFile() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Reads up to destination.size() bytes at `offset`; fewer only at the end of the file.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> destination) = 0;
};

// A 64-bit sign-magnitude integer: bit 63 the sign, bits 0-62 the magnitude ("minus 0"
// reads as 0).
std::int64_t decodeSignMagnitude(std::uint64_t raw) noexcept;

struct PatchHeader {
  std::uint64_t controlLength = 0;
  std::uint64_t diffLength = 0;
  std::uint64_t newSize = 0;
  std::uint64_t extraLength = 0;  // whatever follows the diff section
};

// Reads and checks the header against the file's size. Every break is `CorruptPatch`.
Result<PatchHeader> readPatchHeader(PositionalFile& file);

// One section's decoder: a bounded reader at the section's place in the file, a Zstandard
// decoder whose window is limited to the frame's own window, and an XXH64 over every
// decoded byte, compared with the frame's checksum at the end.
struct PatchSectionDecoder {
  PatchSectionDecoder();
  ~PatchSectionDecoder();
  PatchSectionDecoder(const PatchSectionDecoder&) = delete;
  PatchSectionDecoder& operator=(const PatchSectionDecoder&) = delete;

  PositionalFile* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t consumed = 0;  // compressed bytes taken from the section
  std::uint64_t windowBytes = 0;
  std::optional<std::uint32_t> expectedChecksum;
  bool frameEnded = false;
  ZSTD_DCtx_s* decoder = nullptr;
  struct State;
  std::unique_ptr<State> state;  // input buffer, output staging, XXH64 state
};

// Walks the frame of the section at [offset, offset + length) without decoding (magic,
// header, dictionary, window, every block header (an empty compressed block is refused),
// checksum, exact end), then prepares the decoder. Errors: `CorruptPatch`,
// `UnsupportedPatchDictionary`, `PatchWindowTooLarge`, `OutOfMemory`, `Canceled`, the
// file's read errors.
Status openPatchSection(PositionalFile& file, PatchSectionDecoder& section, std::uint64_t offset,
                        std::uint64_t length, const CancellationToken* cancel = nullptr);

// Places up to destination.size() decoded bytes (fewer only at the end of the frame).
// Malformed block contents, and a frame whose content is not the size its header
// declares, are `MalformedZstdStream`; a frame that stops short is `CorruptPatch`.
Result<std::size_t> readPatchSection(PatchSectionDecoder& section,
                                     std::span<std::uint8_t> destination);

// Copies source[offset, offset + size) to destination; a range outside the source is
// `TruncatedPatchSource`.
Status readPatchSource(std::span<const std::uint8_t> source, std::uint64_t offset,
                       std::span<std::uint8_t> destination);

// The new archive as a stream. Built over the three opened sections and the old archive,
// read once from start to end. A failure leaves its reason in `error()` and the read
// itself reports `ReadFailed`; the reader is `finished()` only once the end checks
// (nothing left in any section, the frame checksums) have passed. The sections, their
// file and the source are borrowed and must outlive the reader.
class PatchedArchiveReader final : public ByteReader {
 public:
  PatchedArchiveReader(PatchSectionDecoder& control, PatchSectionDecoder& diff,
                       PatchSectionDecoder& extra, std::span<const std::uint8_t> source,
                       std::uint64_t newSize, const CancellationToken* cancel = nullptr);

  // The read entry (readPatchedArchive).
  Result<std::size_t> read(std::span<std::byte> destination) override;
  // One fill (applyPatchStep): appends new bytes to the output buffer. Returns the number
  // of new bytes, 0 at the end of the stream.
  Result<std::size_t> applyPatchStep();

  bool finished() const noexcept { return finished_; }
  std::optional<Error> error() const noexcept { return error_; }
  std::uint64_t produced() const noexcept { return produced_; }

 private:
  // Produces the next new bytes (at most `room`) at `target`; 0 at the end.
  Result<std::size_t> step(std::uint8_t* target, std::size_t room);
  // Copies the next bytes of the diff section with the old bytes under them added.
  Result<std::size_t> produceAdded(std::uint8_t* target, std::size_t room);
  Status addOldBytes(std::span<std::uint8_t> out);
  // Copies the next bytes of the extra section as they stand.
  Result<std::size_t> produceExtra(std::uint8_t* target, std::size_t room);
  // Reads the next control record into the counters; false when the control section has ended.
  Result<bool> takeControlRecord();
  // At the end of the new bytes: nothing left in the sections and every checksum matches.
  Status checkPatchEnd();
  Error stick(Error error) noexcept {
    error_ = error;
    return error;
  }

  PatchSectionDecoder& control_;
  PatchSectionDecoder& diff_;
  PatchSectionDecoder& extra_;
  std::span<const std::uint8_t> source_;
  std::uint64_t newSize_;
  const CancellationToken* cancel_;
  std::uint64_t records_ = 0;
  std::int64_t oldPosition_ = 0;
  std::uint64_t addLeft_ = 0;
  std::uint64_t extraLeft_ = 0;
  std::int64_t pendingSeek_ = 0;
  bool seekPending_ = false;
  std::uint64_t produced_ = 0;
  bool finished_ = false;
  std::optional<Error> error_;
  std::size_t outStart_ = 0;
  std::size_t outEnd_ = 0;
  std::unique_ptr<std::array<std::uint8_t, kPatchOutputBytes>> output_;
};

inline Result<std::size_t> readPatchedArchive(PatchedArchiveReader& reader,
                                              std::span<std::byte> destination) {
  return reader.read(destination);
}

// Releases the decoders' window buffers (also done by each decoder's destructor).
void freePatchSectionBuffers(PatchSectionDecoder& control, PatchSectionDecoder& diff,
                             PatchSectionDecoder& extra) noexcept;

}  // namespace hm
