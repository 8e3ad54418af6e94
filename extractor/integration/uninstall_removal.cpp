#include "extractor/integration/uninstall_removal.h"

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/integration/delete_retries.h"
#include "extractor/integration/shortcuts.h"
#include "extractor/integration/tool_runner.h"

namespace hm {
namespace {

// Steps whose failure does not stop the uninstall; the first error in this order is the
// mode's result.
enum Slot { taskSlot, appSlot, selfExtractionSlot, updateBatSlot, desktopSlot, startMenuSlot, slotCount };

// The root is made absolute and given exactly one trailing backslash before the prefix test, so
// for C:\X\app the process C:\X\app\bin\a.exe matches and C:\X\app2\a.exe does not. Case is
// ignored, and processes that show no executable path are skipped.
std::string terminateAppProcessesScript(std::string_view appDir) {
  std::string script = "$root = [IO.Path]::GetFullPath('";
  // The path lands inside a single-quoted PowerShell text, which a bare apostrophe would end.
  script += quotePowerShellLiteral(appDir);
  script +=
      "').TrimEnd('\\') + '\\'; Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath "
      "-and [IO.Path]::GetFullPath($_.ExecutablePath).StartsWith($root, "
      "[StringComparison]::OrdinalIgnoreCase) } | ForEach-Object { Stop-Process -Id $_.ProcessId "
      "-Force -ErrorAction SilentlyContinue }";
  return script;
}

Status removeLegacyUpdateTask(const UninstallHooks& hooks, const LegacyUpdateTask& task) {
  if (!task.present) return {};
  // The result of "/end" is ignored, since a task that is not running needs no ending; only the
  // deletion decides this step.
  const std::string end[] = {task.schtasks, "/end", "/tn", task.name};
  (void)hooks.runQuietly(end);
  const std::string remove[] = {task.schtasks, "/delete", "/tn", task.name, "/f"};
  if (!hooks.runCommand("delete-legacy-update-task", remove)) return fail(Error::WindowsCommandFailed);
  return {};
}

// A failure to stop them is only a warning: the deletions then report what stays held.
void stopAppProcesses(const UninstallHooks& hooks, std::string_view appDir) {
  auto arguments = powerShellArguments(terminateAppProcessesScript(appDir));
  // A script that could not be turned into arguments takes the same warning path as a command that
  // failed.
  Status stopped =
      arguments ? hooks.runCommand("terminate-app-processes", *arguments) : Status(fail(arguments.error()));
  if (stopped) {
    // Gives the stopped processes half a second to end and let go of their files before the
    // deletions start.
    hooks.sleepMs(500);
  } else {
    writeDiagnosticLine("Warning: Could not stop running app processes: error." +
                        std::string(errorName(stopped.error())));
  }
}

// Works on its own copy of the policy and replaces only the pause, so a test with a fake sleepMs
// does not really wait.
RetryPolicy pausingThrough(const UninstallHooks& hooks, RetryPolicy policy) {
  policy.pause = hooks.sleepMs;
  return policy;
}

}  // namespace

UninstallHooks defaultUninstallHooks() {
  UninstallHooks hooks;
  hooks.fs = &nativeFileSystem();
  hooks.runCommand = [](std::string_view operation, std::span<const std::string> arguments) {
    return runWindowsCommand(operation, arguments);
  };
  hooks.runQuietly = [](std::span<const std::string> arguments) {
    return runCommandQuietly(arguments, "end-legacy-update-task");
  };
  hooks.removeShortcut = [](std::string_view shortcut, std::string_view launcher, std::string_view operation) {
    return removeShortcutIfOwned(shortcut, launcher, operation);
  };
  hooks.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return hooks;
}

Status removeInstalledFiles(const UninstallHooks& hooks, FileHandle rootDir, const LegacyUpdateTask& task,
                            std::string_view appDir, const ShortcutsToRemove& shortcuts) {
  FileSystem& fs = *hooks.fs;
  std::array<std::optional<Error>, slotCount> slots{};
  // Keeps the first error per slot. This matters for the shortcut loops, where several removals
  // share one slot.
  auto record = [&](Slot slot, const Status& status) {
    if (!status && !slots[slot]) slots[slot] = status.error();
  };
  record(taskSlot, removeLegacyUpdateTask(hooks, task));
  stopAppProcesses(hooks, appDir);
  record(appSlot, deleteTreeWithRetries(fs, rootDir, "app", pausingThrough(hooks, treeDeletionRetries())));
  record(selfExtractionSlot,
         deleteTreeWithRetries(fs, rootDir, "self-extraction", pausingThrough(hooks, treeDeletionRetries())));
  record(updateBatSlot,
         deleteFileWithRetries(fs, rootDir, "update.bat", pausingThrough(hooks, fileDeletionRetries())));
  // The application tree has already been processed here; the path only serves to recognise
  // shortcuts that point at the launcher.
  std::string launcherPath = joinPath({appDir, "bin", "launcher.exe"});
  for (const std::string& shortcut : shortcuts.desktop) {
    record(desktopSlot, hooks.removeShortcut(shortcut, launcherPath, "delete-desktop-shortcut"));
  }
  for (const std::string& shortcut : shortcuts.startMenu) {
    record(startMenuSlot, hooks.removeShortcut(shortcut, launcherPath, "delete-start-menu-shortcut"));
  }
  // If "app" and a desktop shortcut both failed, the error of "app" is returned and the other is
  // dropped.
  for (const auto& slot : slots) {
    if (slot) return fail(*slot);
  }
  return {};
}

}  // namespace hm
