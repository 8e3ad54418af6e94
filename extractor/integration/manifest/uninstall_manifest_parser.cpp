// Parsing the uninstall manifest and the checks that need no file system.
#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/integration/manifest/document_member_reader.h"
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
};

constexpr MemberSpec kManifestMembers[] = {
    {"schema_version", MemberType::unsigned32, true},
    {"install_nonce", MemberType::string, true},
    {"identifier", MemberType::string, true},
    {"name", MemberType::string, true},
    {"channel", MemberType::string, true},
    {"desktop_shortcut", MemberType::string, true},
    {"start_menu_shortcut", MemberType::string, true},
    {"install_root_name", MemberType::stringOrNull, false},
    {"data_path_versions", MemberType::unsigned32ArrayOrNull, false},
};

}  // namespace

Result<UninstallManifest> parseUninstallManifest(std::string_view document) {
  try {
    HM_TRY_ASSIGN(auto members, readObjectMembers(document, kManifestMembers));
    auto& m = members;
    UninstallManifest manifest;
    manifest.schema_version = m[kSchemaVersion].number;
    manifest.install_nonce = std::move(m[kInstallNonce].text);
    manifest.identifier = std::move(m[kIdentifier].text);
    manifest.name = std::move(m[kName].text);
    manifest.channel = std::move(m[kChannel].text);
    manifest.desktop_shortcut = std::move(m[kDesktopShortcut].text);
    manifest.start_menu_shortcut = std::move(m[kStartMenuShortcut].text);
    if (m[kInstallRootName].present && !m[kInstallRootName].isNull) {
      manifest.install_root_name = std::move(m[kInstallRootName].text);
    }
    if (m[kDataPathVersions].present && !m[kDataPathVersions].isNull) {
      manifest.data_path_versions = std::move(m[kDataPathVersions].numbers);
    }

    bool valid = manifest.schema_version == 1 && isHex32(manifest.install_nonce) &&
                 isValidNameComponent(manifest.identifier) && isKnownChannel(manifest.channel) &&
                 isValidAppName(manifest.name);
    if (manifest.data_path_versions) {
      const auto& versions = *manifest.data_path_versions;
      valid = valid && versions.size() == 1 && versions[0] == 1;
    }
    if (!valid) return fail(Error::InvalidUninstallManifest);
    return manifest;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
