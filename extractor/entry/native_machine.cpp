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

ToolRunner nativeTools(const RetryPause& pause) {
  return ToolRunner{
      .run = [pause](std::string_view operation, std::span<const std::string> arguments) {
        return runWindowsCommand(pause, operation, arguments);
      },
      .runQuietly = [pause](std::span<const std::string> arguments, std::string_view operation) {
        return runCommandQuietly(pause, arguments, operation);
      },
      .runDiscardingOutput = [pause](std::span<const std::string> arguments, std::string_view operation) {
        return runCommandDiscardingOutput(pause, arguments, operation);
      },
      .startDetached = [pause](std::span<const std::string> arguments,
                               const std::optional<std::string>& workingDirectory, std::string_view operation) {
        return startDetachedCommand(pause, arguments, workingDirectory, operation);
      },
  };
}

ShellCalls nativeShell(FileSystem& fs, const RetryPause& pause) {
  return ShellCalls{
      .createShortcut = [pause](std::string_view shortcut, std::string_view target,
                                std::string_view workingDirectory, std::string_view icon) {
        return createShortcut(pause, shortcut, target, workingDirectory, icon);
      },
      .removeShortcut = [pause](std::string_view shortcut, std::string_view launcher,
                                std::string_view operation) {
        return removeShortcutIfOwned(pause, shortcut, launcher, operation);
      },
      .preflightShortcut = [pause](std::string_view shortcut, std::string_view operation) {
        return preflightShortcut(pause, shortcut, operation);
      },
      // The version shown in the list is read from the installed bundle.
      .registerEntry = [&fs, pause](const UninstallManifest& manifest, std::string_view appDir,
                                    std::string_view uninstallExePath) {
        return registerUninstallEntry(fs, pause, manifest, appDir, uninstallExePath);
      },
      .deleteEntry = [pause](std::string_view identifier, std::string_view channel) {
        return deleteUninstallEntry(pause, identifier, channel);
      },
      .querySpecialFolder = [pause](std::string_view specialFolderName) {
        return querySpecialFolder(pause, specialFolderName);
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
  // The record's one pause: the tool runner's start retries, those of the shell calls
  // too, wait through it as the folder swap and the deletion retries do.
  const RetryPause pause = sleepBetweenTries;
  return Machine{
      .fs = fs,
      .tools = nativeTools(pause),
      .pause = pause,
      .shell = nativeShell(fs, pause),
      .paths = nativePaths(),
  };
}

}  // namespace hm
