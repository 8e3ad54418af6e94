#pragma once
// Readers of an application bundle's "Resources/version.json". Keys a reader does not
// know are skipped with their values; a known key twice is `DuplicateField`, a missing
// required key `MissingField`, a known key of the wrong type `UnexpectedToken`.
// Free of windows.h.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// The update service used when a managed bundle names none.
inline constexpr std::string_view kDefaultUpdateApiUrl = "https://updates.hollowmere.dev";

struct ManagedUpdateMetadata {
  std::string appId;
  std::string apiUrl;                  // kDefaultUpdateApiUrl when absent
  std::optional<std::string> baseUrl;  // absent or null: none
};

struct VersionMetadata {
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> baseUrl;
  std::optional<ManagedUpdateMetadata> managed;
};

// The text of "Resources/version.json" below the bundle folder `bundle` (borrowed), read
// through `readArchiveDocument` with a 1 MiB cap (`UpdateDocumentTooLarge` beyond): a
// regular file reached one folder at a time without following links.
Result<std::string> readBundleVersionDocument(FileSystem& fs, FileHandle bundle);

// Reads that document and parses it. Nothing but the JSON types is checked.
Result<VersionMetadata> readBundleVersionMetadata(FileSystem& fs, FileHandle bundle);

// Parses a version document's text the way `readBundleVersionMetadata` does.
Result<VersionMetadata> parseBundleVersionMetadata(std::string_view document);

struct InstalledVersionNames {
  std::string name;
  std::optional<std::string> displayName;  // absent or null in the document: none
};

// Reads "<appFolder>\Resources\version.json" (at most 1 MiB, else `StreamTooLong`) and
// checks, all together, that the version is not empty, that identifier and channel equal
// the expected ones exactly and that name and displayName pass the name byte rule
// (1 to 240 bytes, none below 0x20, no 0x7F); any of these gives `InvalidUpdateIdentity`.
Result<InstalledVersionNames> readInstalledVersionNames(FileSystem& fs, std::string_view appFolder,
                                                        std::string_view expectedIdentifier,
                                                        std::string_view expectedChannel);

// The checks of `readInstalledVersionNames` on a document's text.
Result<InstalledVersionNames> parseInstalledVersionNames(std::string_view document,
                                                         std::string_view expectedIdentifier,
                                                         std::string_view expectedChannel);

// The displayName when the document has one, else the name.
Result<std::string> readInstalledDisplayName(FileSystem& fs, std::string_view appFolder,
                                             std::string_view expectedIdentifier,
                                             std::string_view expectedChannel);

}  // namespace hm
