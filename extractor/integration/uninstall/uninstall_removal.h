#pragma once
// The removal phase of an uninstall: the legacy update task, the application's running
// processes, its files and its shortcuts. Every step is tried whatever the others gave.
// It reaches the file system, the Windows tools, the shell and the clock through the
// machine record, so that its failures can be tested against the in-memory file system.

#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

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
Status removeInstalledFiles(const Machine& machine, FileHandle rootDir, const LegacyUpdateTask& task,
                            std::string_view appDir, const ShortcutsToRemove& shortcuts);

}  // namespace hm
