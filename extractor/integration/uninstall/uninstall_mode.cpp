// The uninstall manager's main mode, run as the install root's "uninstall.exe": confirm,
// check that everything about to be removed is what the install recorded, remove the
// legacy update task, stop the application, delete the application's files and
// shortcuts, then hand the rest to a temporary copy of this program, since a running
// program cannot delete its own file.
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/integration/uninstall/uninstall_modes.h"
#include "extractor/ui/uninstall_confirmation.h"
#include "extractor/integration/windows_integration/manager_location.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "extractor/integration/windows_integration/uninstall_file_steps.h"
#include "extractor/integration/uninstall/uninstall_removal.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

// Where one of the application's shortcuts may be: where it was recorded and, when the
// shell folder has moved since, the same file in the folder's place now (moving the
// desktop takes its files along).
std::vector<std::string> shortcutPlaces(const std::string& recorded, const std::string& now) {
  std::vector<std::string> places{recorded};
  if (!pathsEqualResolved(recorded, now)) places.push_back(now);
  return places;
}

// The entries uninstall deletes must be what the install made: no link or device in
// their place.
Status checkInstalledEntries(FileSystem& fs, FileHandle rootDir) {
  for (std::string_view name : {std::string_view("app"), std::string_view("self-extraction")}) {
    auto stat = fs.statAt(rootDir, name);
    if (!stat) {
      if (stat.error() != Error::FileNotFound && stat.error() != Error::NotDir) return fail(stat.error());
    } else if (stat->kind != FileKind::directory && stat->kind != FileKind::file) {
      return fail(Error::InvalidUninstallLocation);
    }
  }
  HM_TRY(fileOrAbsent(fs, rootDir, "update.bat", Error::InvalidUninstallLocation));
  return {};
}

// The recorded shortcuts (and their places since a shell folder moved), each checked
// before anything is changed, then those to this launcher under the bundle's other name
// (an installer and a bootstrap name them differently); only an owned one is ever removed.
Result<ShortcutsToRemove> findShortcuts(const Machine& machine, const UninstallManifest& manifest,
                                        const ShortcutPaths& current,
                                        const ManagedPaths& paths) {
  ShortcutsToRemove shortcuts{shortcutPlaces(manifest.desktop_shortcut, current.desktop),
                              shortcutPlaces(manifest.start_menu_shortcut, current.startMenu)};
  for (const std::string& shortcut : shortcuts.desktop) {
    HM_TRY(machine.shell.preflightShortcut(shortcut, "preflight-desktop-shortcut"));
  }
  for (const std::string& shortcut : shortcuts.startMenu) {
    HM_TRY(machine.shell.preflightShortcut(shortcut, "preflight-start-menu-shortcut"));
  }
  for (const std::string& fileName :
       otherBundleShortcutFileNames(machine.fs, paths.app_dir, manifest.identifier, manifest.channel,
                                    manifest.name)) {
    shortcuts.desktop.push_back(joinShortcutPath(current.desktopFolder, fileName));
    shortcuts.startMenu.push_back(joinShortcutPath(current.programsFolder, fileName));
  }
  return shortcuts;
}

Result<LegacyUpdateTask> findLegacyUpdateTask(const Machine& machine, const UninstallManifest& manifest) {
  if (!isValidNameComponent(manifest.identifier) || !isValidNameComponent(manifest.channel)) {
    return fail(Error::InvalidInstallIdentity);
  }
  LegacyUpdateTask task;
  HM_TRY_ASSIGN(task.name, legacyUpdateTaskName(manifest.identifier, manifest.channel));
  HM_TRY_ASSIGN(task.schtasks, system32ToolPath("schtasks.exe"));
  const std::string query[] = {task.schtasks, "/query", "/tn", task.name};
  auto ran = machine.tools.runQuietly(query, "query-legacy-update-task");
  task.present = ran && *ran;
  return task;
}

// A copy of this program in the temporary folder, which finishes the uninstall once this
// one has ended. Every application built on this system names its copies alike, and every
// run of any of them sweeps the copies that stopped runs left there, so this one is held
// open without delete sharing until it runs (and then its running image keeps it): a
// sweep at the same time cannot delete it before the hand-over.
struct CleanupCopy {
  std::string path;
  UniqueFileHandle held;
};

Result<CleanupCopy> makeCleanupCopy(const Machine& machine, const std::string& ownPath) {
  FileSystem& fs = machine.fs;
  HM_TRY_ASSIGN(auto tempDir, resolveTempDir());
  HM_TRY(createFolderPath(tempDir, fs));
  HM_TRY_ASSIGN(auto random, randomNameValue());
  CleanupCopy copy;
  copy.path = joinPath(tempDir, formatCleanupCopyName(random));
  HM_TRY(machine.paths.copyFile(ownPath, copy.path));
  Error refused = Error::InvalidPath;
  if (pathParent(copy.path)) {
    auto held = openFileOwned(fs, FileHandle{}, copy.path, OpenFileOptions{.share = shareRead});
    if (held) {
      copy.held = std::move(*held);
      return copy;
    }
    refused = held.error();
  }
  deleteFileQuietly(copy.path, fs);
  return fail(refused);
}

// The clean-up copy waits for the install mutex, which is released as the uninstall
// returns, then removes the rest (and the data when asked).
Status handOverToCleanupCopy(const Machine& machine, const std::string& copyPath, const ManagedPaths& paths,
                             const UninstallManifest& manifest, bool deleteData) {
  std::vector<std::string> handOver = {copyPath, "--cleanup-uninstaller", paths.uninstall_exe_path,
                                       paths.uninstall_manifest_path, manifest.install_nonce};
  if (deleteData) handOver.push_back("--delete-data");
  return machine.tools.startDetached(handOver, std::string(*pathParent(copyPath)),
                                      "start-cleanup-uninstaller");
}

// `shownName` receives the application's name as soon as the manifest is read.
Status uninstall(const Machine& machine, bool deleteData, bool quiet, std::string& shownName) {
  FileSystem& fs = machine.fs;
  HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());
  HM_TRY_ASSIGN(auto location, resolveManagerInstallRoot(ownPath, false, fs));
  const std::string& root = location.installRoot;
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(root, kWaitForever));

  std::string manifestPath = joinPath(root, kUninstallManifestFileName);
  ShortcutPaths current;
  HM_TRY_ASSIGN(auto manifest, readUninstallManifest(machine.manifestReading(), manifestPath, root, &current));
  shownName = manifest.name;

  if (!quiet) {
    HM_TRY_ASSIGN(auto wideName, toWide(manifest.name));
    const UninstallChoice choice = confirmUninstall(wideName.c_str());
    if (choice != UninstallChoice::appAndData && choice != UninstallChoice::appOnly) return {};
    deleteData = choice == UninstallChoice::appAndData;
  }

  HM_TRY_ASSIGN(auto paths, resolveManagedPaths(root, manifest.identifier, manifest.channel, fs));
  if (!pathsEqualResolved(ownPath, paths.uninstall_exe_path) ||
      !pathsEqualResolved(manifestPath, paths.uninstall_manifest_path)) {
    return fail(Error::InvalidUninstallLocation);
  }
  HM_TRY_ASSIGN(auto channelRoot, openChannelRoot(paths, manifest.identifier, fs));
  FileHandle rootDir = channelRoot.get();
  // Held to the end, so neither file can be swapped for something else meanwhile.
  HM_TRY_ASSIGN(auto exeHandle, openRegularFile(fs, rootDir, "uninstall.exe", Error::InvalidUninstallLocation));
  HM_TRY_ASSIGN(auto manifestHandle,
                openRegularFile(fs, rootDir, kUninstallManifestFileName, Error::InvalidUninstallManifest));
  HM_TRY(checkInstalledEntries(fs, rootDir));
  HM_TRY_ASSIGN(auto shortcuts, findShortcuts(machine, manifest, current, paths));
  HM_TRY_ASSIGN(auto task, findLegacyUpdateTask(machine, manifest));
  // Nothing has been changed up to here.
  HM_TRY_ASSIGN(auto copy, makeCleanupCopy(machine, ownPath));

  Status removed = removeInstalledFiles(machine, rootDir, task, paths.app_dir, shortcuts);
  if (removed) removed = handOverToCleanupCopy(machine, copy.path, paths, manifest, deleteData);
  copy.held.reset();
  if (!removed) deleteFileQuietly(copy.path, fs);
  return removed;
}

// Started from the list of installed programs or the launcher, this program has no
// console: an interactive run that fails says so on a page of its own, or the user would
// never learn that nothing (or only part) was removed. Quiet runs report only through the
// exit status and the error line.
void showFailure(const std::string& name, Error error) noexcept {
  try {
    auto wideName = toWide(name);
    auto wideError = toWide(std::string(errorName(error)));
    showUninstallFailure(wideName ? wideName->c_str() : nullptr, wideError ? wideError->c_str() : nullptr);
  } catch (...) {
    showUninstallFailure(nullptr, nullptr);
  }
}

}  // namespace

Status runUninstall(const Machine& machine, const UninstallCommand& command, const Environment&) {
  std::string shownName;
  Status result;
  try {
    result = uninstall(machine, command.deleteData, command.quiet, shownName);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result && !command.quiet) showFailure(shownName, result.error());
  return result;
}

}  // namespace hm
