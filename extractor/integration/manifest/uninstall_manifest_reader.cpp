// Reading the uninstall manifest back, with every check against the install root it lies
// in and the shortcut paths the system would choose now.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/integration/manifest/shortcut_names.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {

Result<UninstallManifest> readUninstallManifest(const ManifestReadCalls& calls, std::string_view manifestPath,
                                                std::string_view installRoot,
                                                ShortcutPaths* currentShortcuts) {
  FileSystem& fs = calls.fs;
  try {
    std::string bytes;
    {
      OpenFileOptions options;
      options.refuseDirectory = true;
      HM_TRY_ASSIGN(auto file, openFileOwned(fs, FileHandle{}, manifestPath, options));
      HM_TRY_ASSIGN(auto info, fs.stat(file.get()));
      if (info.kind != FileKind::file || info.size > kUninstallManifestMaxBytes) {
        return fail(Error::InvalidUninstallManifest);
      }
      // Read again by path with the exact size: a file swapped or grown between the two
      // looks is refused rather than half read.
      bytes.resize(static_cast<std::size_t>(info.size));
      if (!calls.readFileExact(manifestPath, std::as_writable_bytes(std::span(bytes)))) {
        return fail(Error::InvalidUninstallManifest);
      }
    }

    HM_TRY_ASSIGN(auto manifest, parseUninstallManifest(bytes));
    std::optional<std::string_view> rootName;
    if (manifest.install_root_name) rootName = *manifest.install_root_name;
    if (!installRootLeafMatches(installRoot, manifest.channel, manifest.name, rootName)) {
      return fail(Error::InvalidUninstallManifest);
    }

    HM_TRY(resolveManagedPaths(installRoot, manifest.identifier, manifest.channel, fs));

    std::string fileName = shortcutFileName(manifest.name, manifest.channel);
    HM_TRY_ASSIGN(auto current, currentShortcutPaths(calls.querySpecialFolder, manifest.name, manifest.channel));

    // A shell folder moves (folder backup to a cloud drive moves the desktop, and the
    // shortcut with it), so a recorded shortcut need not lie in today's folder: it must
    // only carry the name the system gives this application's shortcuts. Uninstalling
    // looks in both places and removes a shortcut only when it points at this install.
    if (!isAbsolutePath(manifest.desktop_shortcut) || !isAbsolutePath(manifest.start_menu_shortcut)) {
      return fail(Error::InvalidUninstallManifest);
    }
    if (!pathHasFileName(manifest.desktop_shortcut, fileName) ||
        !pathHasFileName(manifest.start_menu_shortcut, fileName)) {
      return fail(Error::InvalidUninstallManifest);
    }
    if (currentShortcuts != nullptr) *currentShortcuts = std::move(current);
    return manifest;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
