// Writing the uninstall manifest: the nonce, the document's exact layout and its atomic
// replacement.
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/secure_random.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {

std::string generateInstallNonce() {
  // The system generator does not fail on supported Windows versions; a nonce that is not
  // random would let a stale clean-up run act on a newer install, so never fall back.
  auto nonce = secureRandomHex(16);
  if (!nonce) std::abort();
  return std::move(*nonce);
}

std::string formatUninstallManifest(const UninstallManifest& manifest) {
  // ordered_json keeps the members in insertion order, and dump(2) gives exactly the
  // layout of the document: two-space members, four-space array elements, "[]" for an
  // empty array, no line break after the closing brace.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["schema_version"] = manifest.schema_version;
  document["install_nonce"] = manifest.install_nonce;
  document["identifier"] = manifest.identifier;
  document["name"] = manifest.name;
  document["channel"] = manifest.channel;
  document["desktop_shortcut"] = manifest.desktop_shortcut;
  document["start_menu_shortcut"] = manifest.start_menu_shortcut;
  if (manifest.install_root_name) {
    document["install_root_name"] = *manifest.install_root_name;
  } else {
    document["install_root_name"] = nullptr;
  }
  if (manifest.data_path_versions) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (std::uint32_t v : *manifest.data_path_versions) versions.push_back(v);
    document["data_path_versions"] = std::move(versions);
  } else {
    document["data_path_versions"] = nullptr;
  }
  // Strict UTF-8: a text that is not UTF-8 throws instead of being altered, so a written
  // manifest always reads back with the paths it was given.
  return document.dump(2);
}

Status writeUninstallManifest(FileSystem& fs, std::string_view manifestPath,
                              const UninstallManifest& manifest) {
  try {
    std::string document;
    try {
      document = formatUninstallManifest(manifest);
    } catch (const nlohmann::json::type_error&) {
      return fail(Error::InvalidUtf8);
    }
    auto folder = pathParent(manifestPath);
    if (!folder) return fail(Error::InvalidPath);
    const std::string_view name = pathLeaf(manifestPath);
    HM_TRY_ASSIGN(auto dir, openDirectoryOwned(fs, FileHandle{}, *folder));
    // Every writer of the manifest holds the per-install mutex: what a cut write left is
    // no one's, and goes first.
    removeAbandonedDocumentTemporaries(fs, dir.get(), [&](std::string_view document) { return document == name; });
    return replaceDocumentAtomically(fs, dir.get(), name, document, TemporaryName::afterDocument);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
