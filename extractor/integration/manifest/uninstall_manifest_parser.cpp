// Parsing the uninstall manifest and the checks that need no file system.
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {
namespace {

enum Member : std::size_t {
  kSchemaVersion,
  kInstallNonce,
  kIdentifier,
  kName,
  kChannel,
  kDesktopShortcut,
  kStartMenuShortcut,
  kInstallRootName,
  kDataPathVersions,
  kMemberCount,
};

constexpr std::array<JsonField, kMemberCount> kManifestMembers{{
    {"schema_version", JsonFieldType::integer, true, false},
    {"install_nonce", JsonFieldType::string, true, false},
    {"identifier", JsonFieldType::string, true, false},
    {"name", JsonFieldType::string, true, false},
    {"channel", JsonFieldType::string, true, false},
    {"desktop_shortcut", JsonFieldType::string, true, false},
    {"start_menu_shortcut", JsonFieldType::string, true, false},
    {"install_root_name", JsonFieldType::string, false, true},
    {"data_path_versions", JsonFieldType::array, false, true},
}};

std::string textOf(JsonValue value) { return std::string(*value.asString()); }

// An array of numbers that each fit 32 unsigned bits; absent and null are both no value.
Result<std::optional<std::vector<std::uint32_t>>> unsignedArrayOf(JsonValue value) {
  if (!value.present() || value.isNull()) return std::optional<std::vector<std::uint32_t>>{};
  HM_TRY_ASSIGN(auto elements, value.elements());
  std::vector<std::uint32_t> numbers;
  for (JsonValue element : elements) {
    HM_TRY_ASSIGN(auto number, element.asInteger<std::uint32_t>());
    numbers.push_back(number);
  }
  return std::optional<std::vector<std::uint32_t>>(std::move(numbers));
}

// The rules on the values, each failure `InvalidUninstallManifest`.
Status checkManifestValues(const UninstallManifest& manifest) noexcept {
  bool valid = manifest.schema_version == 1 && isHex32(manifest.install_nonce) &&
               isValidNameComponent(manifest.identifier) && isKnownChannel(manifest.channel) &&
               isValidAppName(manifest.name);
  if (manifest.data_path_versions) {
    const auto& versions = *manifest.data_path_versions;
    valid = valid && versions.size() == 1 && versions[0] == 1;
  }
  if (!valid) return fail(Error::InvalidUninstallManifest);
  return {};
}

}  // namespace

Result<UninstallManifest> readUninstallManifestMembers(std::string_view document) {
  try {
    HM_TRY_ASSIGN(auto parsed, JsonDocument::parse(document, std::numeric_limits<std::size_t>::max(),
                                                   Error::StreamTooLong));
    std::array<JsonValue, kMemberCount> m;
    HM_TRY(readObjectFields(parsed.root(), kManifestMembers, UnknownKeys::skip, m));
    UninstallManifest manifest;
    HM_TRY_ASSIGN(manifest.schema_version, m[kSchemaVersion].asInteger<std::uint32_t>());
    manifest.install_nonce = textOf(m[kInstallNonce]);
    manifest.identifier = textOf(m[kIdentifier]);
    manifest.name = textOf(m[kName]);
    manifest.channel = textOf(m[kChannel]);
    manifest.desktop_shortcut = textOf(m[kDesktopShortcut]);
    manifest.start_menu_shortcut = textOf(m[kStartMenuShortcut]);
    HM_TRY_ASSIGN(auto rootName, m[kInstallRootName].asOptionalString());
    if (rootName) manifest.install_root_name = std::string(*rootName);
    HM_TRY_ASSIGN(manifest.data_path_versions, unsignedArrayOf(m[kDataPathVersions]));
    return manifest;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<UninstallManifest> parseUninstallManifest(std::string_view document) {
  HM_TRY_ASSIGN(auto manifest, readUninstallManifestMembers(document));
  HM_TRY(checkManifestValues(manifest));
  return manifest;
}

}  // namespace hm
