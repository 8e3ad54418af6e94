#pragma once
// What the modes reach the machine through: the file system, the tool runner, the pause
// between two tries, the shell calls (shortcuts, the shell folders, the entry in the list
// of installed programs), and the few calls Windows makes on files by path beside the file
// layer (the program's own path, the copy of the uninstall manager, the exact read of the
// uninstall manifest, a deletion at the next restart). Program entry builds the real
// record once and passes it down to the mode it runs; tests build their own over the
// in-memory file system with stand-ins.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/manifest/shortcut_names.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {

// The external Windows tools, as tool_runner.h runs them.
struct ToolRunner {
  // runWindowsCommand.
  std::function<Status(std::string_view operation, std::span<const std::string> arguments)> run;
  // runCommandQuietly.
  std::function<Result<bool>(std::span<const std::string> arguments, std::string_view operation)> runQuietly;
  // runCommandDiscardingOutput.
  std::function<Result<CommandTermination>(std::span<const std::string> arguments,
                                           std::string_view operation)>
      runDiscardingOutput;
  // startDetachedCommand: a failed start comes back with its step and Win32 code.
  std::function<DetachedStart(std::span<const std::string> arguments,
                              const std::optional<std::string>& workingDirectory,
                              std::string_view operation)>
      startDetached;
};

// The shell's shortcuts and the list of installed programs.
struct ShellCalls {
  // createShortcut of shortcuts.h.
  std::function<Status(std::string_view shortcut, std::string_view target, std::string_view workingDirectory,
                       std::string_view icon)>
      createShortcut;
  // removeShortcutIfOwned of shortcuts.h.
  std::function<Status(std::string_view shortcut, std::string_view launcher, std::string_view operation)>
      removeShortcut;
  // preflightShortcut of shortcuts.h.
  std::function<Status(std::string_view shortcut, std::string_view operation)> preflightShortcut;
  // registerUninstallEntry of uninstall_registry.h.
  std::function<Status(const UninstallManifest& manifest, std::string_view appDir,
                       std::string_view uninstallExePath)>
      registerEntry;
  // deleteUninstallEntry of uninstall_registry.h.
  std::function<Status(std::string_view identifier, std::string_view channel)> deleteEntry;
  // querySpecialFolder of shortcuts.h: the path of a shell folder ("DesktopDirectory",
  // "Programs"). Reads only.
  SpecialFolderQuery querySpecialFolder;
};

// Calls on files by absolute path that go to Windows beside the file layer.
struct PathCalls {
  // readOwnExecutablePath of own_executable_path.h: which copy of the program this is.
  std::function<Result<std::string>()> ownExecutablePath;
  // copyManagerFile of windows_integration.h: the destination becomes a copy of the source
  // through a temporary file beside it and a replacing rename (the old file or the whole
  // new one, never a part).
  std::function<Status(std::string_view source, std::string_view destination)> copyFile;
  // readFileExact of rooted_access.h: true when the file holds exactly `into.size()` bytes,
  // now in `into`.
  ExactFileRead readFileExact;
  // The file is deleted when Windows next starts.
  std::function<Status(std::string_view path)> deleteAtRestart;
};

struct Machine {
  FileSystem& fs;
  ToolRunner tools;
  // Waits between two tries of a step something else holds up.
  RetryPause pause;
  ShellCalls shell;
  PathCalls paths;

  // What the uninstall manifest's reader takes of the record.
  ManifestReadCalls manifestReading() const { return {fs, paths.readFileExact, shell.querySpecialFolder}; }
};

}  // namespace hm
