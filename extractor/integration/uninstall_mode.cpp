// The uninstall manager's main mode, run as the install root's "uninstall.exe": confirm,
// check that everything about to be removed is what the install recorded, remove the
// legacy update task, stop the application, delete the application's files and
// shortcuts, then hand the rest to a temporary copy of this program, since a running
// program cannot delete its own file.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/integration/uninstall_modes.h"
#include "extractor/foundation/own_executable_path.h"
#include "extractor/ui/uninstall_confirmation.h"
#include "extractor/integration/delete_retries.h"
#include "extractor/integration/manager_location.h"
#include "extractor/integration/shortcuts.h"
#include "extractor/integration/tool_runner.h"
#include "extractor/integration/uninstall_manifest.h"
#include "extractor/integration/uninstall_names.h"
#include "extractor/integration/uninstall_file_steps.h"
#include "extractor/integration/windows_integration.h"

namespace hm {
namespace {

std::string terminateAppProcessesScript(std::string_view appDir) {
  std::string script = "$root = [IO.Path]::GetFullPath('";
  script += quotePowerShellLiteral(appDir);
  script +=
      "').TrimEnd('\\') + '\\'; Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath "
      "-and [IO.Path]::GetFullPath($_.ExecutablePath).StartsWith($root, "
      "[StringComparison]::OrdinalIgnoreCase) } | ForEach-Object { Stop-Process -Id $_.ProcessId "
      "-Force -ErrorAction SilentlyContinue }";
  return script;
}

// Where one of the application's shortcuts may be: where it was recorded and, when the
// shell folder has moved since, the same file in the folder's place now (moving the
// desktop takes its files along).
std::vector<std::string> shortcutPlaces(const std::string& recorded, const std::string& now) {
  std::vector<std::string> places{recorded};
  if (!pathsEqualResolved(recorded, now)) places.push_back(now);
  return places;
}

// Steps whose failure does not stop the uninstall; the first error in this order is the
// mode's result.
enum Slot { taskSlot, appSlot, selfExtractionSlot, updateBatSlot, desktopSlot, startMenuSlot, slotCount };

// `shownName` receives the application's name as soon as the manifest is read.
Status uninstall(bool deleteData, bool quiet, std::string& shownName) {
  FileSystem& fs = nativeFileSystem();
  auto ownPath = readOwnExecutablePath();
  if (!ownPath) return fail(ownPath.error());
  auto location = resolveManagerInstallRoot(*ownPath, false, fs);
  if (!location) return fail(location.error());
  const std::string& root = location->installRoot;

  auto mutex = acquireInstallMutex(root, kWaitForever);
  if (!mutex) return fail(mutex.error());

  std::string manifestPath = joinPath(root, kUninstallManifestFileName);
  ShortcutPaths current;
  auto manifest = readUninstallManifest(manifestPath, root, &current);
  if (!manifest) return fail(manifest.error());
  shownName = manifest->name;

  if (!quiet) {
    auto wideName = toWide(manifest->name);
    if (!wideName) return fail(wideName.error());
    switch (confirmUninstall(wideName->c_str())) {
      case UninstallChoice::appAndData:
        deleteData = true;
        break;
      case UninstallChoice::appOnly:
        deleteData = false;
        break;
      default:
        return {};
    }
  }

  auto paths = resolveManagedPaths(root, manifest->identifier, manifest->channel, fs);
  if (!paths) return fail(paths.error());
  if (!pathsEqualResolved(*ownPath, paths->uninstall_exe_path) ||
      !pathsEqualResolved(manifestPath, paths->uninstall_manifest_path)) {
    return fail(Error::InvalidUninstallLocation);
  }

  auto channelRoot = openChannelRoot(*paths, manifest->identifier, fs);
  if (!channelRoot) return fail(channelRoot.error());
  FileHandle rootDir = channelRoot->get();
  // Held to the end, so neither file can be swapped for something else meanwhile.
  auto exeHandle = openRegularFile(fs, rootDir, "uninstall.exe", Error::InvalidUninstallLocation);
  if (!exeHandle) return fail(exeHandle.error());
  auto manifestHandle =
      openRegularFile(fs, rootDir, kUninstallManifestFileName, Error::InvalidUninstallManifest);
  if (!manifestHandle) return fail(manifestHandle.error());

  for (std::string_view name : {std::string_view("app"), std::string_view("self-extraction")}) {
    auto stat = fs.statAt(rootDir, name);
    if (!stat) {
      if (stat.error() != Error::FileNotFound && stat.error() != Error::NotDir) return fail(stat.error());
    } else if (stat->kind != FileKind::directory && stat->kind != FileKind::file) {
      return fail(Error::InvalidUninstallLocation);
    }
  }
  auto updateBat = fileOrAbsent(fs, rootDir, "update.bat", Error::InvalidUninstallLocation);
  if (!updateBat) return fail(updateBat.error());

  std::vector<std::string> desktopShortcuts = shortcutPlaces(manifest->desktop_shortcut, current.desktop);
  std::vector<std::string> startMenuShortcuts = shortcutPlaces(manifest->start_menu_shortcut, current.startMenu);
  for (const std::string& shortcut : desktopShortcuts) {
    HM_TRY(preflightShortcut(shortcut, "preflight-desktop-shortcut"));
  }
  for (const std::string& shortcut : startMenuShortcuts) {
    HM_TRY(preflightShortcut(shortcut, "preflight-start-menu-shortcut"));
  }
  // Nothing has been changed up to here.

  // Shortcuts to this launcher under the bundle's other name (an installer and a bootstrap
  // name them differently) go too; only an owned one is ever removed.
  for (const std::string& other :
       otherBundleNames(paths->app_dir, manifest->identifier, manifest->channel, manifest->name)) {
    std::string fileName = shortcutFileName(other, manifest->channel);
    desktopShortcuts.push_back(joinShortcutPath(current.desktopFolder, fileName));
    startMenuShortcuts.push_back(joinShortcutPath(current.programsFolder, fileName));
  }

  if (!isValidNameComponent(manifest->identifier) || !isValidNameComponent(manifest->channel)) {
    return fail(Error::InvalidInstallIdentity);
  }
  auto taskName = legacyUpdateTaskName(manifest->identifier, manifest->channel);
  if (!taskName) return fail(taskName.error());
  auto schtasks = system32ToolPath("schtasks.exe");
  if (!schtasks) return fail(schtasks.error());
  bool taskPresent = false;
  {
    const std::string query[] = {*schtasks, "/query", "/tn", *taskName};
    auto ran = runCommandQuietly(query);
    taskPresent = ran && *ran;
  }

  auto tempDir = resolveTempDir();
  if (!tempDir) return fail(tempDir.error());
  HM_TRY(createFolderPath(*tempDir, fs));
  // Copies of earlier uninstalls that were stopped before their clean-up ran would
  // otherwise stay for good.
  removeLeftoverCleanupCopies(*tempDir, fs);
  auto random = randomNameValue();
  if (!random) return fail(random.error());
  std::string copyPath = joinPath(*tempDir, formatCleanupCopyName(*random));
  HM_TRY(copyManagerFile(*ownPath, copyPath));
  auto copyFolder = pathParent(copyPath);
  if (!copyFolder) {
    deleteFileQuietly(copyPath, fs);
    return fail(Error::InvalidPath);
  }

  std::array<std::optional<Error>, slotCount> slots{};
  auto record = [&](Slot slot, const Status& status) {
    if (!status && !slots[slot]) slots[slot] = status.error();
  };

  if (taskPresent) {
    const std::string end[] = {*schtasks, "/end", "/tn", *taskName};
    (void)runCommandQuietly(end);
    const std::string remove[] = {*schtasks, "/delete", "/tn", *taskName, "/f"};
    if (!runWindowsCommand("delete-legacy-update-task", remove)) slots[taskSlot] = Error::WindowsCommandFailed;
  }

  {
    auto arguments = powerShellArguments(terminateAppProcessesScript(paths->app_dir));
    Status stopped = arguments ? runWindowsCommand("terminate-app-processes", *arguments)
                               : Status(fail(arguments.error()));
    if (stopped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
      writeDiagnosticLine("Warning: Could not stop running app processes: error." +
                          std::string(errorName(stopped.error())));
    }
  }

  record(appSlot, deleteTreeWithRetries(fs, rootDir, "app"));
  record(selfExtractionSlot, deleteTreeWithRetries(fs, rootDir, "self-extraction"));
  record(updateBatSlot, deleteFileWithRetries(fs, rootDir, "update.bat"));

  std::string launcherPath = joinPath({paths->app_dir, "bin", "launcher.exe"});
  for (const std::string& shortcut : desktopShortcuts) {
    record(desktopSlot, removeShortcutIfOwned(shortcut, launcherPath, "delete-desktop-shortcut"));
  }
  for (const std::string& shortcut : startMenuShortcuts) {
    record(startMenuSlot, removeShortcutIfOwned(shortcut, launcherPath, "delete-start-menu-shortcut"));
  }

  for (const auto& slot : slots) {
    if (slot) {
      deleteFileQuietly(copyPath, fs);
      return fail(*slot);
    }
  }

  std::vector<std::string> handOver = {copyPath, "--cleanup-uninstaller", paths->uninstall_exe_path,
                                       paths->uninstall_manifest_path, manifest->install_nonce};
  if (deleteData) handOver.push_back("--delete-data");
  Status started = startDetachedCommand(handOver, std::string(*copyFolder));
  if (!started) {
    deleteFileQuietly(copyPath, fs);
    return started;
  }
  // The clean-up copy waits for the mutex, which is released as this returns.
  return {};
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

Status runUninstall(const UninstallCommand& command, const Environment&) {
  std::string shownName;
  Status result;
  try {
    result = uninstall(command.deleteData, command.quiet, shownName);
  } catch (const std::bad_alloc&) {
    result = fail(Error::OutOfMemory);
  }
  if (!result && !command.quiet) showFailure(shownName, result.error());
  return result;
}

}  // namespace hm
