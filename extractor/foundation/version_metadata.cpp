// The typed readers of an application bundle's version document.

#include "extractor/foundation/version_metadata.h"

#include <new>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {
namespace {

// Copies the text so the result does not depend on the parsed document. An empty string stays a
// present, empty value.
std::optional<std::string> ownedOptional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

VersionMetadata versionMetadataOf(VersionDocument&& document) {
  VersionMetadata metadata;
  metadata.identifier = std::string(document.required(VersionKey::identifier));
  metadata.channel = std::string(document.required(VersionKey::channel));
  metadata.version = std::string(document.required(VersionKey::version));
  metadata.hash = std::string(document.required(VersionKey::hash));
  metadata.name = ownedOptional(document.text(VersionKey::name));
  metadata.displayName = ownedOptional(document.text(VersionKey::displayName));
  metadata.baseUrl = ownedOptional(document.text(VersionKey::baseUrl));
  metadata.managed = document.takeManaged();
  return metadata;
}

Result<VersionMetadata> parseBundleVersionMetadata(std::string_view document) {
  try {
    HM_TRY_ASSIGN(auto read, VersionDocument::read(document, kBundleMetadataReading));
    return versionMetadataOf(std::move(read));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> readBundleVersionDocument(FileSystem& fs, FileHandle bundle) {
  return readArchiveDocument(fs, bundle, "Resources/version.json", kVersionDocumentCap);
}

Result<VersionMetadata> readBundleVersionMetadata(FileSystem& fs, FileHandle bundle) {
  HM_TRY_ASSIGN(auto document, readBundleVersionDocument(fs, bundle));
  return parseBundleVersionMetadata(document);
}

bool holdsInstalledIdentity(const VersionDocument& document, std::string_view expectedIdentifier,
                            std::string_view expectedChannel) noexcept {
  if (!asksAtLeast(document.reading(), kInstalledVersionReading)) return false;
  const std::optional<std::string_view> displayName = document.text(VersionKey::displayName);
  return !document.required(VersionKey::version).empty() &&
         document.required(VersionKey::identifier) == expectedIdentifier &&
         document.required(VersionKey::channel) == expectedChannel &&
         isValidAppName(document.required(VersionKey::name)) &&
         (!displayName || isValidAppName(*displayName));
}

Result<InstalledVersionNames> readInstalledVersionNames(FileSystem& fs, std::string_view appFolder,
                                                        std::string_view expectedIdentifier,
                                                        std::string_view expectedChannel) {
  try {
    std::string path = joinPath({appFolder, "Resources", "version.json"});
    HM_TRY_ASSIGN(auto document,
                  readRegularFile(fs, FileHandle{}, path, {.maxBytes = kVersionDocumentCap}));
    return parseInstalledVersionNames(document, expectedIdentifier, expectedChannel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<InstalledVersionNames> parseInstalledVersionNames(std::string_view document,
                                                         std::string_view expectedIdentifier,
                                                         std::string_view expectedChannel) {
  try {
    HM_TRY_ASSIGN(auto read, VersionDocument::read(document, kInstalledVersionReading));
    if (!holdsInstalledIdentity(read, expectedIdentifier, expectedChannel)) {
      return fail(Error::InvalidUpdateIdentity);
    }
    InstalledVersionNames names;
    names.name = std::string(read.required(VersionKey::name));
    names.displayName = ownedOptional(read.text(VersionKey::displayName));
    return names;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> readInstalledDisplayName(FileSystem& fs, std::string_view appFolder,
                                             std::string_view expectedIdentifier,
                                             std::string_view expectedChannel) {
  HM_TRY_ASSIGN(auto names, readInstalledVersionNames(fs, appFolder, expectedIdentifier, expectedChannel));
  // Moved out of the local `names`, as a copy could throw outside the reader's try block.
  if (names.displayName) return std::move(*names.displayName);
  return std::move(names.name);
}

}  // namespace hm
