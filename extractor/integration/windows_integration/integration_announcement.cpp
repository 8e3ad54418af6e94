#include "extractor/integration/windows_integration/integration_announcement.h"

#include "extractor/foundation/bootstrap_trace.h"

namespace hm {
namespace {

// Deletes a shortcut file left by a failed integration; folders are never removed and the
// result does not matter.
void deleteShortcutFile(FileSystem& fs, const std::string& path) {
  auto kind = fs.statAt(FileHandle{}, path);
  if (!kind || kind->kind == FileKind::directory) return;
  (void)fs.remove(FileHandle{}, path);
}

}  // namespace

Status announceInstall(const Machine& machine, const UninstallManifest& manifest, const std::string& app,
                       std::string_view uninstallExePath, const std::string& launcher) {
  const std::string workingDirectory = app + "\\bin";
  Status announced = [&]() -> Status {
    announceBootstrapStep("windows integration: write shortcuts");
    HM_TRY(machine.shell.createShortcut(manifest.desktop_shortcut, launcher, workingDirectory, launcher));
    HM_TRY(machine.shell.createShortcut(manifest.start_menu_shortcut, launcher, workingDirectory, launcher));
    announceBootstrapStep("windows integration: register uninstall entry");
    return machine.shell.registerEntry(manifest, app, uninstallExePath);
  }();
  if (!announced) {
    deleteShortcutFile(machine.fs, manifest.start_menu_shortcut);
    deleteShortcutFile(machine.fs, manifest.desktop_shortcut);
  }
  return announced;
}

}  // namespace hm
