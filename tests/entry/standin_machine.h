#pragma once
// The machine beside the file system, for running the extractor's modes in this process
// over the in-memory file system: a machine record whose tools, shell calls and calls by
// path are stand-ins, and the state they keep (the list of installed programs, the
// programs started and not waited for). Every call that would change the machine (a tool
// run, a shortcut written or removed, a registry value written or a key deleted) is one
// counted operation of the file system's cut points, and changes nothing once the cut is
// reached. Shortcuts are files in the in-memory file system (their content names their
// target), as PowerShell leaves them on disk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/integration/shell/machine.h"
#include "tests/support/memory_file_system.h"

namespace hm::test {

class StandInMachine {
 public:
  // A program started without waiting for it.
  struct Started {
    std::vector<std::string> arguments;
    std::string workingDirectory;
    std::string operation;
  };
  // Registry values by key ("HKCU\...\Uninstall\<identifier>.<channel>"), then by name.
  using Registry = std::map<std::string, std::map<std::string, std::string>>;

  StandInMachine(MemoryFileSystem& fs, std::string desktopFolder, std::string programsFolder);

  // The record the modes are given.
  Machine record();

  // The path the next mode finds itself started from.
  void runAs(std::string ownPath) { ownPath_ = std::move(ownPath); }
  // The programs started since the last call, in order.
  std::vector<Started> takeStarted();
  // The next `count` registrations of a registry value fail, and the next `count`
  // application launches fail (a route's one-off failure).
  void failRegistrations(int count) { failRegistrations_ = count; }
  void failLaunches(int count) { failLaunches_ = count; }

  Registry registry;

 private:
  Status machineChange(std::string_view what) { return fs_.machineChange(what); }
  Status registerEntry(const UninstallManifest& manifest, std::string_view appDir,
                       std::string_view uninstallExePath);
  Status copyFile(std::string_view source, std::string_view destination);
  Status startDetached(std::span<const std::string> arguments,
                       const std::optional<std::string>& workingDirectory, std::string_view operation);

  MemoryFileSystem& fs_;
  std::string desktopFolder_;
  std::string programsFolder_;
  std::string ownPath_;
  std::vector<Started> started_;
  int failRegistrations_ = 0;
  int failLaunches_ = 0;
  std::uint32_t copies_ = 0;
};

}  // namespace hm::test
