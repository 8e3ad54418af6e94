#include "extractor/entry/native_platform.h"

#include "extractor/integration/shortcuts.h"
#include "extractor/integration/tool_runner.h"
#include "extractor/integration/uninstall_registry.h"

namespace hm {

Platform nativePlatform() {
  FileSystem& fs = nativeFileSystem();
  return Platform{
      .fs = fs,
      .tools =
          {
              .run = [](std::string_view operation, std::span<const std::string> arguments) {
                return runWindowsCommand(operation, arguments);
              },
              .runQuietly = [](std::span<const std::string> arguments, std::string_view operation) {
                return runCommandQuietly(arguments, operation);
              },
          },
      .pause = sleepBetweenTries,
      .shell =
          {
              .createShortcut = [](std::string_view shortcut, std::string_view target,
                                   std::string_view workingDirectory, std::string_view icon) {
                return createShortcut(shortcut, target, workingDirectory, icon);
              },
              .removeShortcut = [](std::string_view shortcut, std::string_view launcher,
                                   std::string_view operation) {
                return removeShortcutIfOwned(shortcut, launcher, operation);
              },
              .registerEntry = [&fs](const UninstallManifest& manifest, std::string_view appDir,
                                     std::string_view uninstallExePath) {
                return registerUninstallEntry(fs, manifest, appDir, uninstallExePath);
              },
          },
  };
}

}  // namespace hm
