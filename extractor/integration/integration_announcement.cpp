/*
 * Writes the two shortcuts, then registers the uninstall entry, and deletes the shortcut files if
 * one of these steps fails. The steps run through the hooks, and so does the clean-up, which uses
 * the hooks' file system.
 */
#include "extractor/integration/integration_announcement.h"

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/integration/shortcuts.h"
#include "extractor/integration/uninstall_registry.h"

namespace hm {
namespace {

// Deletes a shortcut file left by a failed integration; folders are never removed and the
// result does not matter.
void deleteShortcutFile(FileSystem& fs, const std::string& path) {
  // A path that cannot be examined is skipped, which covers a shortcut that was never created.
  auto kind = fs.statAt(FileHandle{}, path);
  if (!kind || kind->kind == FileKind::directory) return;
  (void)fs.remove(FileHandle{}, path);
}

}  // namespace

// announceInstall needs all three members set: it calls both functions and dereferences `fs` after
// a failure.
IntegrationHooks defaultIntegrationHooks() {
  IntegrationHooks hooks;
  hooks.fs = &nativeFileSystem();
  hooks.createShortcut = [](std::string_view shortcut, std::string_view target, std::string_view workingDirectory,
                            std::string_view icon) { return createShortcut(shortcut, target, workingDirectory, icon); };
  hooks.registerEntry = [](const UninstallManifest& manifest, std::string_view appDir,
                           std::string_view uninstallExePath) {
    return registerUninstallEntry(manifest, appDir, uninstallExePath);
  };
  return hooks;
}

Status announceInstall(const IntegrationHooks& hooks, const UninstallManifest& manifest, const std::string& app,
                       std::string_view uninstallExePath, const std::string& launcher) {
  const std::string workingDirectory = app + "\\bin";
  // The lambda lets HM_TRY leave at the first failure and still reach the clean-up below; used
  // directly in the function body, it would return past it.
  Status announced = [&]() -> Status {
    announceBootstrapStep("windows integration: write shortcuts");
    HM_TRY(hooks.createShortcut(manifest.desktop_shortcut, launcher, workingDirectory, launcher));
    HM_TRY(hooks.createShortcut(manifest.start_menu_shortcut, launcher, workingDirectory, launcher));
    announceBootstrapStep("windows integration: register uninstall entry");
    return hooks.registerEntry(manifest, app, uninstallExePath);
  }();
  if (!announced) {
    deleteShortcutFile(*hooks.fs, manifest.start_menu_shortcut);
    deleteShortcutFile(*hooks.fs, manifest.desktop_shortcut);
  }
  return announced;
}

}  // namespace hm
