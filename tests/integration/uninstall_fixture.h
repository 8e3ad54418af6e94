#pragma once
// A real install of the sample package into a scratch user profile (its temporary folder
// named with non-ASCII letters, as under many user names), then helpers to run the
// installed uninstall manager and its temporary copies and to see what they left.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/installer/install_fixture.h"

namespace hm::test {

class UninstallTest : public InstallTest {
 public:
  void SetUp() override;

  // Installs version 1.0.0 and waits until the launcher the installer started has run.
  void install();

  // The installer's environment plus this test's scheduled-task state.
  RunOptions managerOptions() const;

  // Runs a copy of the extractor (default: the installed "uninstall.exe") with `args`.
  RunResult runManager(const std::vector<std::wstring>& args) const;
  RunResult runManagerAt(const std::filesystem::path& program, const std::vector<std::wstring>& args) const;

  std::filesystem::path uninstallExe() const { return installRoot() / "uninstall.exe"; }
  std::filesystem::path manifestPath() const { return installRoot() / ".hollowmere-uninstall.json"; }
  std::filesystem::path bundledManager() const { return appDir() / "Resources" / "uninstall"; }
  std::filesystem::path taskState() const { return scratch / "scheduled-tasks.txt"; }
  std::filesystem::path taskLog() const { return scratch / "schtasks-calls.txt"; }

  std::string manifestNonce() const;
  std::vector<std::filesystem::path> shortcuts() const;  // as recorded in the manifest
  bool registryEntryExists() const;

  // Names of the temporary folder's clean-up copies and scripts still present.
  std::vector<std::string> tempLeftovers() const;
  // Polls `done` for up to a minute; true as soon as it holds.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until no clean-up copy or script is left in the temporary folder.
  bool cleanupFinished() const;

  // Ids of running processes whose image lies below `folder`.
  static std::vector<DWORD> processesBelow(const std::filesystem::path& folder);

 protected:
  // Recorded once installed, for the checks after uninstalling.
  std::vector<std::filesystem::path> installedShortcuts;
};

// A program started without waiting; the caller collects its exit status.
class StartedProcess {
 public:
  StartedProcess(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                 const RunOptions& options);
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  DWORD id() const { return info_.dwProcessId; }
  // The exit status, or nullopt when it did not end in time (it is then terminated).
  std::optional<DWORD> wait(DWORD timeoutMs = 120000);

 private:
  PROCESS_INFORMATION info_{};
};

}  // namespace hm::test
