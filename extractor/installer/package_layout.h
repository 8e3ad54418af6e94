#pragma once
// Where an installer package keeps its payload: the names of the adjacent files, and the
// search for the metadata and archive embedded behind the program image. Pure byte and
// name logic; free of windows.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/error.h"
#include "extractor/installer/installer_metadata.h"

namespace hm {

inline constexpr std::string_view kMetadataMarker = "HOLLOWMERE_METADATA_V1";  // 22 bytes
inline constexpr std::string_view kArchiveMarker = "HOLLOWMERE_ARCHIVE_V1";    // 21 bytes
inline constexpr std::string_view kAdjacentPackageFolder = ".installer";

// The program's file name without its last extension. A name without '.', or whose only
// '.' is its first character, is used whole ("Setup.exe" -> "Setup",
// "App.setup.exe" -> "App.setup", ".hidden" -> ".hidden").
std::string_view packageStem(std::string_view fileName) noexcept;

// "<stem>.tar.zst".
std::string formatArchiveFileName(std::string_view stem);

// "<stem>.metadata.json".
std::string formatMetadataFileName(std::string_view stem);

// A payload found behind the program image. Offsets are from the start of the file.
struct EmbeddedPayload {
  std::size_t metadataOffset = 0;  // first metadata byte (after the metadata marker)
  std::size_t metadataSize = 0;
  std::size_t archiveMarkerOffset = 0;  // where "HOLLOWMERE_ARCHIVE_V1" begins
  std::size_t archiveOffset = 0;        // first archive byte (after the archive marker)
};

// Random access to a package file's bytes one piece at a time, so that a large package
// never has to be in memory (or in the working set) as a whole.
class PackageBytes {
 public:
  virtual ~PackageBytes() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // The bytes [offset, offset + length), which lie within the file. The view stays valid
  // until the next call.
  virtual Result<std::span<const std::byte>> view(std::uint64_t offset, std::size_t length) = 0;
};

// The whole file in memory already (tests, small files).
class SpanPackageBytes final : public PackageBytes {
 public:
  explicit SpanPackageBytes(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  Result<std::span<const std::byte>> view(std::uint64_t offset, std::size_t length) override {
    return bytes_.subspan(static_cast<std::size_t>(offset), length);
  }

 private:
  std::span<const std::byte> bytes_;
};

// The piece of the file the marker search looks at at once.
inline constexpr std::size_t kPackageScanWindow = 16 * 1024 * 1024;

// Searches `file` from its end for the last metadata marker followed, within 4096
// bytes, by an archive marker, such that the bytes between them pass
// `parseInstallerMetadata` and carry a known channel. Candidates that fail are passed
// over. No candidate: an empty optional. `OutOfMemory` while parsing ends the search, and
// so does an error of `file`. The file is looked at `scanWindow` bytes at a time (the
// result does not depend on it).
Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(PackageBytes& file,
                                                           std::size_t scanWindow = kPackageScanWindow);
Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(std::span<const std::byte> file);

// Reads a package file front to back from `offset`, one view of `chunk` bytes at a time
// (the archive behind the markers). The file must stay alive while the reader is used.
class PackageByteReader final : public ByteReader {
 public:
  PackageByteReader(PackageBytes& file, std::uint64_t offset, std::size_t chunk = 4 * 1024 * 1024) noexcept
      : file_(file), position_(offset), chunk_(chunk) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  PackageBytes& file_;
  std::uint64_t position_;
  std::size_t chunk_;
  std::span<const std::byte> current_;
};

// The four diagnostic lines describing accepted embedded metadata: its size, and its
// bytes as hex and as an escaped string.
void printEmbeddedMetadataDump(std::string_view metadata);

}  // namespace hm
