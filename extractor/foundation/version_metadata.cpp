// Readers of an application bundle's version document.

#include "extractor/foundation/version_metadata.h"

#include <array>
#include <new>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

constexpr std::size_t kVersionDocumentLimit = 1048576;

std::optional<std::string> ownedOptional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

Result<ManagedUpdateMetadata> parseManaged(JsonValue object) {
  static constexpr std::array<JsonField, 3> kFields{{
      {"appId", JsonFieldType::string, true, false},
      {"apiUrl", JsonFieldType::string, false, false},
      {"baseUrl", JsonFieldType::string, false, true},
  }};
  std::array<JsonValue, kFields.size()> values;
  HM_TRY(readObjectFields(object, kFields, UnknownKeys::skip, values));
  ManagedUpdateMetadata managed;
  managed.appId = std::string(*values[0].asString());
  managed.apiUrl = values[1].present() ? std::string(*values[1].asString())
                                       : std::string(kDefaultUpdateApiUrl);
  managed.baseUrl = ownedOptional(*values[2].asOptionalString());
  return managed;
}

// "managed" is judged where it stands in the document, before the members after it.
struct ManagedContext {
  std::optional<ManagedUpdateMetadata> managed;
};

constexpr std::size_t kManagedField = 7;

Status acceptBundleField(void* context, std::size_t index, JsonValue value) noexcept {
  if (index != kManagedField || value.isNull()) return {};
  try {
    HM_TRY_ASSIGN(auto managed, parseManaged(value));
    static_cast<ManagedContext*>(context)->managed = std::move(managed);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<VersionMetadata> parseBundleVersionMetadata(std::string_view document) {
  try {
    HM_TRY_ASSIGN(auto parsed,
                  JsonDocument::parse(document, kVersionDocumentLimit, Error::UpdateDocumentTooLarge));
    static constexpr std::array<JsonField, 8> kFields{{
        {"identifier", JsonFieldType::string, true, false},
        {"channel", JsonFieldType::string, true, false},
        {"version", JsonFieldType::string, true, false},
        {"hash", JsonFieldType::string, true, false},
        {"name", JsonFieldType::string, false, true},
        {"displayName", JsonFieldType::string, false, true},
        {"baseUrl", JsonFieldType::string, false, true},
        {"managed", JsonFieldType::object, false, true},
    }};
    static_assert(kFields[kManagedField].name == "managed");
    std::array<JsonValue, kFields.size()> values;
    ManagedContext managed;
    HM_TRY(readObjectFields(parsed.root(), kFields, UnknownKeys::skip, values, acceptBundleField,
                            &managed));
    VersionMetadata metadata;
    metadata.identifier = std::string(*values[0].asString());
    metadata.channel = std::string(*values[1].asString());
    metadata.version = std::string(*values[2].asString());
    metadata.hash = std::string(*values[3].asString());
    metadata.name = ownedOptional(*values[4].asOptionalString());
    metadata.displayName = ownedOptional(*values[5].asOptionalString());
    metadata.baseUrl = ownedOptional(*values[6].asOptionalString());
    metadata.managed = std::move(managed.managed);
    return metadata;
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

Result<InstalledVersionNames> readInstalledVersionNames(FileSystem& fs, std::string_view appFolder,
                                                        std::string_view expectedIdentifier,
                                                        std::string_view expectedChannel) {
  try {
    std::string path = joinPath({appFolder, "Resources", "version.json"});
    HM_TRY_ASSIGN(auto document,
                  readRegularFile(fs, FileHandle{}, path, {.maxBytes = kVersionDocumentLimit}));
    return parseInstalledVersionNames(document, expectedIdentifier, expectedChannel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<InstalledVersionNames> parseInstalledVersionNames(std::string_view document,
                                                         std::string_view expectedIdentifier,
                                                         std::string_view expectedChannel) {
  try {
    HM_TRY_ASSIGN(auto parsed, JsonDocument::parse(document, kVersionDocumentLimit, Error::StreamTooLong));
    static constexpr std::array<JsonField, 5> kFields{{
        {"name", JsonFieldType::string, true, false},
        {"identifier", JsonFieldType::string, true, false},
        {"version", JsonFieldType::string, true, false},
        {"channel", JsonFieldType::string, true, false},
        {"displayName", JsonFieldType::string, false, true},
    }};
    std::array<JsonValue, kFields.size()> values;
    HM_TRY(readObjectFields(parsed.root(), kFields, UnknownKeys::skip, values));
    std::string_view name = *values[0].asString();
    std::string_view identifier = *values[1].asString();
    std::string_view version = *values[2].asString();
    std::string_view channel = *values[3].asString();
    std::optional<std::string_view> displayName = *values[4].asOptionalString();
    bool valid = !version.empty() && identifier == expectedIdentifier &&
                 channel == expectedChannel && isValidAppName(name) &&
                 (!displayName || isValidAppName(*displayName));
    if (!valid) return fail(Error::InvalidUpdateIdentity);
    InstalledVersionNames names;
    names.name = std::string(name);
    names.displayName = ownedOptional(displayName);
    return names;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> readInstalledDisplayName(FileSystem& fs, std::string_view appFolder,
                                             std::string_view expectedIdentifier,
                                             std::string_view expectedChannel) {
  HM_TRY_ASSIGN(auto names, readInstalledVersionNames(fs, appFolder, expectedIdentifier, expectedChannel));
  if (names.displayName) return std::move(*names.displayName);
  return std::move(names.name);
}

}  // namespace hm
