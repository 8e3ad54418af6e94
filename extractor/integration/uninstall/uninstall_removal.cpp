/*
 * Carries out the removal phase in a fixed order: the scheduled task, the running processes, the
 * files, then the shortcuts. Processes go before files because Windows will not delete the image
 * of a running program. A removal that fails leaves its error in a slot and the next one still
 * runs; the slots are read only at the end to choose the result.
 */
#include "extractor/integration/uninstall/uninstall_removal.h"

#include <array>
#include <optional>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/integration/uninstall/delete_retries.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/shell/app_launcher.h"

namespace hm {
namespace {

// Steps whose failure does not stop the uninstall; the first error in this order is the
// mode's result.
enum Slot { taskSlot, appSlot, selfExtractionSlot, updateBatSlot, desktopSlot, startMenuSlot, slotCount };

// Builds a script that stops processes by the path of their executable. The root is given exactly
// one trailing backslash, so for "C:\X\app" the prefix is "C:\X\app\" and "C:\X\app2\a.exe" does
// not match. Processes that show no path are passed over.
std::string terminateAppProcessesScript(std::string_view appDir) {
  std::string script = "$root = [IO.Path]::GetFullPath('";
  // The path lands inside a single-quoted literal, where a bare apostrophe in a folder name would
  // end the string early.
  script += quotePowerShellLiteral(appDir);
  script +=
      "').TrimEnd('\\') + '\\'; Get-CimInstance Win32_Process | Where-Object { $_.ExecutablePath "
      "-and [IO.Path]::GetFullPath($_.ExecutablePath).StartsWith($root, "
      "[StringComparison]::OrdinalIgnoreCase) } | ForEach-Object { Stop-Process -Id $_.ProcessId "
      "-Force -ErrorAction SilentlyContinue }";
  return script;
}

Status removeLegacyUpdateTask(const Machine& machine, const LegacyUpdateTask& task) {
  if (!task.present) return {};
  // The result of "/end" is ignored, since the task may simply not be running; only the deletion
  // decides.
  const std::string end[] = {task.schtasks, "/end", "/tn", task.name};
  (void)machine.tools.runQuietly(end, "end-legacy-update-task");
  // "/f" suppresses the confirmation prompt, which nobody could answer here.
  const std::string remove[] = {task.schtasks, "/delete", "/tn", task.name, "/f"};
  if (!machine.tools.run("delete-legacy-update-task", remove)) return fail(Error::WindowsCommandFailed);
  return {};
}

// A failure to stop them is only a warning: the deletions then report what stays held.
void stopAppProcesses(const Machine& machine, std::string_view appDir) {
  auto arguments = powerShellArguments(terminateAppProcessesScript(appDir));
  Status stopped =
      arguments ? machine.tools.run("terminate-app-processes", *arguments) : Status(fail(arguments.error()));
  if (stopped) {
    // Terminated processes may take a moment to let go of their files.
    machine.pause(500);
  } else {
    writeDiagnosticLine("Warning: Could not stop running app processes: error." +
                        std::string(errorName(stopped.error())));
  }
}

}  // namespace

Status removeInstalledFiles(const Machine& machine, FileHandle rootDir, const LegacyUpdateTask& task,
                            std::string_view appDir, const ShortcutsToRemove& shortcuts) {
  FileSystem& fs = machine.fs;
  std::array<std::optional<Error>, slotCount> slots{};
  // Keeps the first error of each slot: when two desktop shortcuts fail, the second error is
  // dropped.
  auto record = [&](Slot slot, const Status& status) {
    if (!status && !slots[slot]) slots[slot] = status.error();
  };
  record(taskSlot, removeLegacyUpdateTask(machine, task));
  stopAppProcesses(machine, appDir);
  record(appSlot, deleteTreeWithRetries(fs, rootDir, "app", treeDeletionRetries(machine.pause)));
  record(selfExtractionSlot,
         deleteTreeWithRetries(fs, rootDir, "self-extraction", treeDeletionRetries(machine.pause)));
  record(updateBatSlot,
         deleteFileWithRetries(fs, rootDir, "update.bat", fileDeletionRetries(machine.pause)));
  HM_TRY_ASSIGN(const std::string launcherPath, buildLauncherPath(appDir));
  for (const std::string& shortcut : shortcuts.desktop) {
    record(desktopSlot, machine.shell.removeShortcut(shortcut, launcherPath, "delete-desktop-shortcut"));
  }
  for (const std::string& shortcut : shortcuts.startMenu) {
    record(startMenuSlot, machine.shell.removeShortcut(shortcut, launcherPath,
                                                        "delete-start-menu-shortcut"));
  }
  // Slot order decides, so if both "app" and a shortcut failed, the error for "app" is returned.
  for (const auto& slot : slots) {
    if (slot) return fail(*slot);
  }
  return {};
}

}  // namespace hm
