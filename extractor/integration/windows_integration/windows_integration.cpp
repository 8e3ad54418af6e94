// Windows integration of an installed bundle: the announced steps in their fixed order.
#include "extractor/integration/windows_integration/windows_integration.h"

#include <algorithm>
#include <new>
#include <string>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/file_copy.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/named_file_sweep.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/integration/windows_integration/integration_announcement.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/integration/shell/app_launcher.h"

namespace hm {
namespace {

// The request must name a known identity whose install root and application folder are
// the managed ones; gives the managed paths.
Result<ManagedPaths> checkRequest(FileSystem& fs, std::string_view appPath, const BundleIdentity& request) {
  announceBootstrapStep("windows integration: validate identity");
  if (!integrationAcceptsIdentity(request)) return fail(Error::InvalidInstallIdentity);
  auto root = pathParent(appPath);
  if (!root) return fail(Error::InvalidInstallLocation);

  announceBootstrapStep("windows integration: validate root identity");
  if (!integrationAcceptsRootLeaf(*root, request)) return fail(Error::InvalidInstallLocation);

  announceBootstrapStep("windows integration: resolve managed paths");
  HM_TRY_ASSIGN(auto paths, resolveManagedPaths(*root, request.identifier, request.channel, fs));

  announceBootstrapStep("windows integration: validate app path");
  if (!pathsEqualResolved(appPath, paths.app_dir)) return fail(Error::InvalidInstallLocation);
  return paths;
}

// The shell folders (made when missing) and the two shortcuts' paths in them.
Result<ShortcutPaths> prepareShellFolders(const Machine& machine, const BundleIdentity& request) {
  FileSystem& fs = machine.fs;
  announceBootstrapStep("windows integration: resolve shell folders");
  HM_TRY_ASSIGN(auto places,
                currentShortcutPaths(machine.shell.querySpecialFolder, request.name, request.channel));

  announceBootstrapStep("windows integration: create shell folders");
  HM_TRY(createFolderChain(fs, places.desktopFolder));
  HM_TRY(createFolderChain(fs, places.programsFolder));
  return places;
}

// Shortcuts earlier installs made to this launcher; failures are only warned about.
void removeEarlierShortcuts(const Machine& machine, const ManagedPaths& paths,
                            const BundleIdentity& request,
                            const std::string& app,
                            const ShortcutPaths& places, const std::string& launcher) {
  announceBootstrapStep("windows integration: remove prior shortcuts");
  if (auto removed = removePreviousShortcuts(machine, paths.uninstall_manifest_path, request.identifier,
                                             request.channel, places.desktopFolder, places.programsFolder,
                                             places.desktop, places.startMenu, launcher);
      !removed) {
    warnPreviousShortcutRemovalFailed(removed.error());
  }
  if (auto removed = removeLegacyShortcuts(machine, request.name, places.desktopFolder,
                                           places.programsFolder, places.desktop,
                                           places.startMenu, launcher);
      !removed) {
    warnLegacyShortcutRemovalFailed(removed.error());
  }
  // Without a manifest to name them, the pair an earlier route made under the bundle's
  // other name would point at this launcher for good.
  for (const std::string& other :
       otherBundleShortcutFileNames(machine.fs, app, request.identifier, request.channel, request.name)) {
    if (auto removed = removeShortcutsNamed(machine, other, places.desktopFolder,
                                            places.programsFolder, places.desktop, places.startMenu,
                                            launcher);
        !removed) {
      warnPreviousShortcutRemovalFailed(removed.error());
    }
  }
}

Result<UninstallManifest> writeManifest(FileSystem& fs, const ManagedPaths& paths,
                                        const BundleIdentity& request,
                                        const ShortcutPaths& places) {
  UninstallManifest manifest;
  manifest.schema_version = 1;
  manifest.install_nonce = generateInstallNonce();
  announceBootstrapStep("windows integration: write manifest");
  manifest.identifier = request.identifier;
  manifest.name = request.name;
  manifest.channel = request.channel;
  manifest.desktop_shortcut = places.desktop;
  manifest.start_menu_shortcut = places.startMenu;
  manifest.install_root_name = std::string(pathLeaf(paths.channel_root));
  manifest.data_path_versions = std::vector<std::uint32_t>{1};
  HM_TRY(writeUninstallManifest(fs, paths.uninstall_manifest_path, manifest));
  return manifest;
}

Status integrate(const Machine& machine, std::string_view appPath, const BundleIdentity& request) {
  FileSystem& fs = machine.fs;
  HM_TRY_ASSIGN(auto paths, checkRequest(fs, appPath, request));

  announceBootstrapStep("windows integration: acquire lock");
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(paths.channel_root, kWaitForever));

  announceBootstrapStep("windows integration: open channel root");
  HM_TRY_ASSIGN(auto channelRoot, openChannelRoot(paths, request.identifier, fs));
  // From here the channel-root handle is closed before the mutex is released: locals are
  // destroyed in reverse order of their construction.

  announceBootstrapStep("windows integration: attest bundled manager");
  HM_TRY(attestBundledManager(fs, paths));

  announceBootstrapStep("windows integration: validate launcher");
  const std::string app(appPath);
  HM_TRY_ASSIGN(const std::string launcher, buildLauncherPath(app));
  HM_TRY(fs.statAt(FileHandle{}, launcher));

  HM_TRY_ASSIGN(auto places, prepareShellFolders(machine, request));

  announceBootstrapStep("windows integration: copy manager");
  HM_TRY(copyManagerIntoInstall(machine, paths.app_uninstaller_path, paths.uninstall_exe_path));

  removeEarlierShortcuts(machine, paths, request, app, places, launcher);
  HM_TRY_ASSIGN(auto manifest, writeManifest(fs, paths, request, places));
  HM_TRY(announceInstall(machine, manifest, app, paths.uninstall_exe_path, launcher));

  announceBootstrapStep("windows integration: complete");
  return {};
}

}  // namespace

std::vector<std::string> otherBundleShortcutFileNames(FileSystem& fs, std::string_view appDir,
                                                      std::string_view identifier,
                                                      std::string_view channel, std::string_view shownName) {
  std::vector<std::string> others;
  auto names = readInstalledVersionNames(fs, appDir, identifier, channel);
  if (!names) return others;
  const std::string own = shortcutFileName(shownName, channel);
  auto add = [&](const std::string& candidate) {
    std::string file = shortcutFileName(candidate, channel);
    if (file == own || std::ranges::find(others, file) != others.end()) return;
    others.push_back(std::move(file));
  };
  add(names->name);
  if (names->displayName) add(*names->displayName);
  return others;
}

bool integrationAcceptsIdentity(const BundleIdentity& request) noexcept {
  return isValidNameComponent(request.identifier) && isKnownChannel(request.channel) &&
         isValidAppName(request.name);
}

bool integrationAcceptsRootLeaf(std::string_view installRoot, const BundleIdentity& request) noexcept {
  std::optional<std::string_view> rootName;
  if (request.install_root_name) rootName = *request.install_root_name;
  return installRootLeafMatches(installRoot, request.channel, request.name, rootName);
}

Status createFolderChain(FileSystem& fs, std::string_view path) {
  auto existing = fs.statAt(FileHandle{}, path);
  if (existing) {
    // A shell folder the user moved elsewhere through a junction or a folder link is
    // still that folder: the shell writes into it, so it counts as existing.
    if (existing->kind != FileKind::directory && existing->kind != FileKind::symlink) {
      return fail(Error::NotDir);
    }
    return {};
  }
  if (existing.error() != Error::FileNotFound) return fail(existing.error());
  if (auto parent = pathParent(path)) HM_TRY(createFolderChain(fs, *parent));
  auto made = fs.makeDirectory(FileHandle{}, path);
  if (!made && made.error() != Error::PathAlreadyExists) return made;
  return {};
}

Status runWindowsIntegration(const Machine& machine, std::string_view appPath,
                             const BundleIdentity& request) {
  try {
    return integrate(machine, appPath, request);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status attestBundledManager(FileSystem& fs, const ManagedPaths& paths) {
  try {
    HM_TRY_ASSIGN(auto rootHandle, openDirectoryOwned(fs, FileHandle{}, paths.channel_root));
    HM_TRY_ASSIGN(auto realRoot, fs.realPath(rootHandle.get()));
    HM_TRY_ASSIGN(auto realApp, realDirectoryPath(paths.app_dir, realRoot + "\\app", fs));
    HM_TRY_ASSIGN(auto realResources,
                  realDirectoryPath(paths.app_dir + "\\Resources", realApp + "\\Resources", fs));

    auto kind = fs.statAt(FileHandle{}, paths.app_uninstaller_path);
    if (!kind || kind->kind != FileKind::file) return fail(Error::InvalidUninstallManager);
    HM_TRY_ASSIGN(auto manager, openFileOwned(fs, FileHandle{}, paths.app_uninstaller_path));
    HM_TRY_ASSIGN(auto realManager, fs.realPath(manager.get()));
    if (!pathsEqualResolved(realManager, realResources + "\\uninstall")) {
      return fail(Error::InvalidUninstallManager);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void removeAbandonedCopies(FileSystem& fs, std::string_view destination) noexcept {
  try {
    auto folder = pathParent(destination);
    if (!folder) return;
    const std::string_view name = pathLeaf(destination);
    auto dir = openDirectoryOwned(fs, FileHandle{}, *folder);
    if (!dir) return;
    (void)removeNamedFiles(
        fs, dir->get(), [&](std::string_view file) { return isCopyTemporaryName(file, name); },
        [](const std::string& file, Error error) -> Status {
          writeErrorDiagnostic("Warning: Could not remove abandoned copy " + file + ": ", error);
          return {};
        });
  } catch (...) {
  }
}

Status copyManagerIntoInstall(const Machine& machine, std::string_view source, std::string_view destination) {
  removeAbandonedCopies(machine.fs, destination);
  return machine.paths.copyFile(source, destination);
}

Status copyManagerFile(std::string_view source, std::string_view destination) {
  try {
    HM_TRY_ASSIGN(auto from, toWide(source));
    HM_TRY_ASSIGN(auto to, toWide(destination));
    FileCopyFailure failure;
    if (copyFileReplacing(from.c_str(), to.c_str(), &failure)) return {};
    std::string line = "ERROR: Could not copy the uninstall manager to ";
    line += destination;
    line += ": error.WindowsManagerCopyFailed step=";
    line += failure.step;
    if (failure.win32 != 0) {
      line += " win32=";
      line += std::to_string(failure.win32);
    }
    writeDiagnosticLine(line);
    return fail(Error::WindowsManagerCopyFailed);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
