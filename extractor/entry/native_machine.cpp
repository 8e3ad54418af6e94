#include "extractor/entry/native_machine.h"

#include "extractor/foundation/own_executable_path.h"
#include "extractor/foundation/restart_deletion.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/shell/uninstall_registry.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

ToolRunner nativeTools() {
  return ToolRunner{
      .run = [](std::string_view operation, std::span<const std::string> arguments) {
        return runWindowsCommand(operation, arguments);
      },
      .runQuietly = [](std::span<const std::string> arguments, std::string_view operation) {
        return runCommandQuietly(arguments, operation);
      },
      .runDiscardingOutput = [](std::span<const std::string> arguments, std::string_view operation) {
        return runCommandDiscardingOutput(arguments, operation);
      },
      .startDetached = [](std::span<const std::string> arguments,
                          const std::optional<std::string>& workingDirectory, std::string_view operation) {
        return startDetachedCommand(arguments, workingDirectory, operation);
      },
  };
}

ShellCalls nativeShell(FileSystem& fs) {
  return ShellCalls{
      .createShortcut = [](std::string_view shortcut, std::string_view target, std::string_view workingDirectory,
                           std::string_view icon) {
        return createShortcut(shortcut, target, workingDirectory, icon);
      },
      .removeShortcut = [](std::string_view shortcut, std::string_view launcher, std::string_view operation) {
        return removeShortcutIfOwned(shortcut, launcher, operation);
      },
      .preflightShortcut = [](std::string_view shortcut, std::string_view operation) {
        return preflightShortcut(shortcut, operation);
      },
      // The version shown in the list is read from the installed bundle.
      .registerEntry = [&fs](const UninstallManifest& manifest, std::string_view appDir,
                             std::string_view uninstallExePath) {
        return registerUninstallEntry(fs, manifest, appDir, uninstallExePath);
      },
      .deleteEntry = [](std::string_view identifier, std::string_view channel) {
        return deleteUninstallEntry(identifier, channel);
      },
      .querySpecialFolder = [](std::string_view specialFolderName) {
        return querySpecialFolder(specialFolderName);
      },
  };
}

PathCalls nativePaths() {
  return PathCalls{
      .ownExecutablePath = [] { return readOwnExecutablePath(); },
      .copyFile = [](std::string_view source, std::string_view destination) {
        return copyManagerFile(source, destination);
      },
      .readFileExact = [](std::string_view path, std::span<std::byte> into) {
        auto wide = toWide(path);
        return wide && readFileExact(wide->c_str(), into.data(), into.size());
      },
      .deleteAtRestart = deleteFileAtRestart,
  };
}

}  // namespace

Machine nativeMachine() {
  FileSystem& fs = nativeFileSystem();
  return Machine{
      .fs = fs,
      .tools = nativeTools(),
      .pause = sleepBetweenTries,
      .shell = nativeShell(fs),
      .paths = nativePaths(),
  };
}

}  // namespace hm
