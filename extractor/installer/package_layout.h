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

// Searches `file` from its end for the last metadata marker followed, within 4096
// bytes, by an archive marker, such that the bytes between them pass
// `parseInstallerMetadata` and carry a known channel. Candidates that fail are passed
// over. No candidate: an empty optional. `OutOfMemory` while parsing ends the search.
Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(std::span<const std::byte> file);

// The four diagnostic lines describing accepted embedded metadata: its size, and its
// bytes as hex and as an escaped string.
void printEmbeddedMetadataDump(std::string_view metadata);

}  // namespace hm
