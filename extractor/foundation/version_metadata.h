#pragma once
// The typed readers of an application bundle's "Resources/version.json", each a reading of
// the one version document reader (`version_document.h`) with the checks of its own.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/version_document.h"

namespace hm {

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

// The record of a document read with a reading that asks at least what
// `kBundleMetadataReading` asks.
VersionMetadata versionMetadataOf(VersionDocument&& document);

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

// The identity half of the installed-version rule on a document already read: a reading
// that asks at least what `kInstalledVersionReading` asks (any other is refused), a version
// that is not empty, identifier and channel equal to the expected ones exactly, and name
// and displayName (when there is one) by the name byte rule. Every check that lets a build
// become "app" asks this, each under its own error name.
bool holdsInstalledIdentity(const VersionDocument& document, std::string_view expectedIdentifier,
                            std::string_view expectedChannel) noexcept;

// The displayName when the document has one, else the name.
Result<std::string> readInstalledDisplayName(FileSystem& fs, std::string_view appFolder,
                                             std::string_view expectedIdentifier,
                                             std::string_view expectedChannel);

}  // namespace hm
