#pragma once
// The removal phase of an uninstall: the legacy update task, the application's running
// processes, its files and its shortcuts. Every step is tried whatever the others gave.
// It reaches the file system, the Windows tools and the clock through hooks, so that its
// failures can be tested against the in-memory file system. Free of windows.h.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

struct UninstallHooks {
  FileSystem* fs = nullptr;
  // runWindowsCommand and runCommandQuietly of the tool runner.
  std::function<Status(std::string_view operation, std::span<const std::string> arguments)> runCommand;
  std::function<Result<bool>(std::span<const std::string> arguments)> runQuietly;
  // removeShortcutIfOwned.
  std::function<Status(std::string_view shortcut, std::string_view launcher, std::string_view operation)>
      removeShortcut;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
};

// The native file system, the real tools and a real sleep.
UninstallHooks defaultUninstallHooks();

struct LegacyUpdateTask {
  std::string schtasks;
  std::string name;
  bool present = false;
};

struct ShortcutsToRemove {
  std::vector<std::string> desktop;
  std::vector<std::string> startMenu;
};

// Ends and deletes the legacy update task when present, stops the processes running from
// `appDir` (only a warning when that fails), deletes "app", "self-extraction" and
// "update.bat" below `rootDir` with retries, then every shortcut that points at the
// application's launcher. The first error in that order is the result.
Status removeInstalledFiles(const UninstallHooks& hooks, FileHandle rootDir, const LegacyUpdateTask& task,
                            std::string_view appDir, const ShortcutsToRemove& shortcuts);

}  // namespace hm
