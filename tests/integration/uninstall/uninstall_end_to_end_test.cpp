// Uninstalling a real install with the installed "uninstall.exe": quiet and interactive,
// keeping or deleting the data, with the legacy update task, a running application, and
// a failing step; the temporary clean-up copy must finish the work and vanish.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "tests/integration/uninstall_fixture.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

// A shortcut file to `target`, made through the shell as any other program would.
bool writeShortcut(const fs::path& path, const std::wstring& target) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  bool saved = false;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->SetPath(target.c_str())) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      saved = SUCCEEDED(file->Save(path.c_str(), TRUE));
      file->Release();
    }
    link->Release();
  }
  CoUninitialize();
  return saved;
}

// Sets the permissions of `key` (below HKEY_CURRENT_USER, without "HKCU\\") from an
// SDDL text; the owner keeps the right to change them back.
bool setKeyPermissions(const std::string& key, const wchar_t* sddl) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool set = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr) &&
             RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
  LocalFree(descriptor);
  RegCloseKey(handle);
  return set;
}

class Uninstall : public UninstallTest {
 protected:
  std::string legacyTask() const {
    auto name = hm::legacyUpdateTaskName(identifier, channel);
    EXPECT_TRUE(name);
    return name ? *name : std::string();
  }

  // What every successful uninstall removes, whether it keeps the data or not.
  void expectApplicationRemoved() const {
    EXPECT_FALSE(fs::exists(installRoot() / "app"));
    EXPECT_FALSE(fs::exists(installRoot() / "self-extraction"));
    EXPECT_FALSE(fs::exists(installRoot() / "update.bat"));
    for (const auto& shortcut : installedShortcuts) EXPECT_FALSE(fs::exists(shortcut)) << shortcut;
  }

  void expectRecordsRemoved() const {
    EXPECT_TRUE(eventually([&] { return !fs::exists(uninstallExe()) && !fs::exists(manifestPath()); }));
    EXPECT_FALSE(registryEntryExists());
    EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
  }

  void expectRecordsKept() const {
    EXPECT_TRUE(fs::is_regular_file(uninstallExe()));
    EXPECT_TRUE(fs::is_regular_file(manifestPath()));
    EXPECT_TRUE(registryEntryExists());
  }

  // The whole clean-up script a copy named `target` in the temporary folder starts.
  std::string cleanupScriptFor(const char* target) const {
    auto ping = system32ToolPath("ping.exe");
    EXPECT_TRUE(ping);
    if (!ping) return {};
    auto script = composeCleanupScript(narrow((temp / target).wstring()), *ping);
    EXPECT_TRUE(script);
    return script ? *script : std::string();
  }

  // A copy that runs as a still-busy clean-up copy does, with the script it started.
  std::unique_ptr<StartedProcess> startBusyCopy(const char* copy, const char* script) {
    fs::copy_file(binDir() / "uninstall-lingering-app.exe", temp / copy);
    auto busy = std::make_unique<StartedProcess>(temp / copy, std::vector<std::wstring>{}, managerOptions());
    EXPECT_TRUE(eventually([&] { return !processesBelow(temp).empty(); })) << "the running copy did not start";
    writeFileBytes(temp / script, cleanupScriptFor(copy));
    return busy;
  }

  std::vector<std::string> sortedTempLeftovers() const {
    std::vector<std::string> left = tempLeftovers();
    std::sort(left.begin(), left.end());
    return left;
  }
};

TEST_F(Uninstall, QuietUninstallRemovesTheApplicationAndKeepsTheData) {
  ASSERT_NO_FATAL_FAILURE(install());
  writeFileBytes(installRoot() / "update.bat", "@echo off\n");
  writeFileBytes(installRoot() / "settings.json", "{\"theme\":\"dark\"}");
  writeFileBytes(taskState(), "OtherTask\n" + legacyTask() + "\n");

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(run.err.find("Warning: Could not stop"), std::string::npos) << run.err;

  expectApplicationRemoved();
  expectRecordsRemoved();
  EXPECT_EQ(readFileBytes(installRoot() / "settings.json"), "{\"theme\":\"dark\"}");
  // The legacy task is ended and deleted; other tasks are left alone.
  EXPECT_EQ(readFileBytes(taskState()), "OtherTask\n");
  std::string calls = readFileBytes(taskLog());
  EXPECT_TRUE(containsText(calls, "schtasks /query /tn " + legacyTask() + "\n"));
  EXPECT_TRUE(containsText(calls, "schtasks /end /tn " + legacyTask() + "\n"));
  EXPECT_TRUE(containsText(calls, "schtasks /delete /tn " + legacyTask() + " /f\n"));
}

TEST_F(Uninstall, QuietUninstallWithDeleteDataRemovesTheWholeInstallRoot) {
  ASSERT_NO_FATAL_FAILURE(install());
  writeFileBytes(installRoot() / "settings.json", "{}");

  RunResult run = runManager({L"--uninstall", L"--quiet", L"--delete-data"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(installRoot()); }));
  expectApplicationRemoved();
  EXPECT_FALSE(registryEntryExists());
  // The identifier folder held nothing else.
  EXPECT_FALSE(fs::exists(local / identifier));
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
  // No legacy task: only the query was made.
  EXPECT_EQ(readFileBytes(taskLog()), "schtasks /query /tn " + legacyTask() + "\n");
}

TEST_F(Uninstall, KeepingDataWithNothingElseLeftRemovesTheEmptyFolders) {
  ASSERT_NO_FATAL_FAILURE(install());
  fs::remove(installRoot() / ".hollowmere-prepare.lock");
  fs::create_directories(local / identifier / "canary-data");  // another leaf stays

  RunResult run = runManager({L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(installRoot()); }));
  EXPECT_TRUE(fs::is_directory(local / identifier / "canary-data"));
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
}

TEST_F(Uninstall, RunningApplicationIsStoppedBeforeItsFilesAreDeleted) {
  ASSERT_NO_FATAL_FAILURE(install());
  // A program that runs for a minute holds its image in "app\bin" open.
  fs::copy_file(binDir() / "uninstall-lingering-app.exe", appDir() / "bin" / "main.exe");
  StartedProcess application(appDir() / "bin" / "main.exe", {}, managerOptions());
  ASSERT_TRUE(eventually([&] { return !processesBelow(appDir()).empty(); })) << "the application is not running";

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(application.wait(10000), 0xFFFFFFFFu) << "not stopped by force";
  EXPECT_TRUE(processesBelow(appDir()).empty());
  expectApplicationRemoved();
  expectRecordsRemoved();
}

TEST_F(Uninstall, FailingLegacyTaskDeletionIsReportedAfterEverythingElseIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(install());
  writeFileBytes(taskState(), legacyTask() + "\n");
  RunOptions options = managerOptions();
  options.environment[L"HOLLOWMERE_TEST_SCHTASKS_FAIL"] = L"delete";

  RunResult run = runProgram(uninstallExe(), {L"--uninstall", L"--quiet"}, options);
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: WindowsCommandFailed"));
  EXPECT_TRUE(containsText(run.err, "operation=delete-legacy-update-task"));
  expectApplicationRemoved();
  // Uninstalling can be started again: the records stay and no clean-up copy was left.
  expectRecordsKept();
  EXPECT_TRUE(tempLeftovers().empty()) << testing::PrintToString(tempLeftovers());

  RunResult again = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  expectRecordsRemoved();
}

TEST_F(Uninstall, ARegistryEntryDeletedByHandDoesNotStopTheUninstall) {
  ASSERT_NO_FATAL_FAILURE(install());
  removeRegistryEntry();
  ASSERT_FALSE(registryEntryExists());

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectApplicationRemoved();
  expectRecordsRemoved();
}

// reg.exe's query fails alike for a missing key and for one it may not read. A registry
// entry that cannot be read or deleted is still there: the clean-up copy fails on its
// delete and keeps "uninstall.exe" and the manifest, so that the uninstall can be run
// again once the entry can be removed.
TEST_F(Uninstall, AnEntryThatCannotBeReadIsNotTakenForDeleted) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string key = registryKey().substr(std::string("HKCU\\").size());
  ASSERT_TRUE(setKeyPermissions(key, L"D:P(D;;KRSD;;;WD)(A;;KA;;;WD)"));
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe", {L"query", widen(registryKey()), L"/reg:64"});
  EXPECT_NE(query.exitCode, 0u) << "the locked entry can still be queried: the test shows nothing";

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  expectApplicationRemoved();
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
  const bool unlocked = setKeyPermissions(key, L"D:P(A;;KA;;;WD)");
  ASSERT_TRUE(unlocked);
  expectRecordsKept();

  RunResult again = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  expectRecordsRemoved();
}

// Every application names its clean-up copies alike. While one application's uninstall
// is still removing its files, its copy made but not yet started, another application's
// uninstall clears the leftover copies of stopped uninstalls: it must leave that copy, or
// the first hand-over fails and its records stay for good.
TEST_F(Uninstall, OverlappingUninstallsOfTwoApplicationsEachFinish) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path firstUninstaller = uninstallExe();
  const fs::path firstManifest = manifestPath();
  const std::string firstKey = registryKey();
  const std::string firstIdentifier = identifier;
  identifier += ".second";
  name = "Second App";
  fs::remove(launchedMarker());
  ASSERT_NO_FATAL_FAILURE(install());
  auto keyExists = [](const std::string& key) {
    return runProgram(L"C:\\windows\\system32\\reg.exe", {L"query", widen(key), L"/reg:64"}).exitCode == 0;
  };

  // A file of the second application held open without delete sharing keeps its
  // uninstall retrying the removal of "app" after it has made its copy.
  const fs::path heldFile = appDir() / "Resources" / "version.json";
  HANDLE held = CreateFileW(heldFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  StartedProcess second(uninstallExe(), {L"--uninstall", L"--quiet"}, managerOptions());
  const bool copyMade = eventually([&] { return !tempLeftovers().empty(); });
  RunResult first = copyMade ? runManagerAt(firstUninstaller, {L"--uninstall", L"--quiet"}) : RunResult{};
  EXPECT_TRUE(eventually([&] { return !fs::exists(firstUninstaller) && !fs::exists(firstManifest); }));
  CloseHandle(held);
  ASSERT_TRUE(copyMade) << "the second uninstall made no copy";
  EXPECT_EQ(first.exitCode, 0u) << first.err;
  EXPECT_FALSE(keyExists(firstKey));

  EXPECT_EQ(second.wait(), 0u) << "the second uninstall could not hand over";
  expectApplicationRemoved();
  expectRecordsRemoved();
  identifier = firstIdentifier;  // for the clean-up after the test
}

// An uninstall stopped after its clean-up copy deleted the registry entry leaves only
// "uninstall.exe" and the manifest; a later uninstall finds everything else already gone.
TEST_F(Uninstall, AnUninstallStoppedAfterTheRegistryEntryWentCanBeFinished) {
  ASSERT_NO_FATAL_FAILURE(install());
  removeRegistryEntry();
  fs::remove_all(appDir());
  fs::remove_all(installRoot() / "self-extraction");
  for (const auto& shortcut : installedShortcuts) fs::remove(shortcut);

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectRecordsRemoved();
}

// Folder backup to a cloud drive moves the desktop with its files; a user may also copy
// shortcuts into a new Programs folder. Refreshing the records and uninstalling still
// work, and no shortcut of the install is left in either place.
TEST_F(Uninstall, ShellFoldersMovedAfterTheInstall) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path recordedDesktop = installedShortcuts[0];
  const fs::path recordedStartMenu = installedShortcuts[1];
  profile = scratch / "OneDrive profile";
  roaming = scratch / "Roaming moved";
  const fs::path movedDesktop = profile / "Desktop" / recordedDesktop.filename();
  const fs::path copiedStartMenu =
      roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / recordedStartMenu.filename();
  fs::create_directories(movedDesktop.parent_path());
  fs::create_directories(copiedStartMenu.parent_path());
  fs::rename(recordedDesktop, movedDesktop);
  fs::copy_file(recordedStartMenu, copiedStartMenu);

  RunResult refreshed = runManager({L"--refresh-registration", L"--quiet"});
  ASSERT_EQ(refreshed.exitCode, 0u) << refreshed.err;
  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  for (const fs::path& shortcut : {recordedDesktop, recordedStartMenu, movedDesktop, copiedStartMenu}) {
    EXPECT_FALSE(fs::exists(shortcut)) << shortcut;
  }
  expectApplicationRemoved();
  expectRecordsRemoved();
}

// A run stopped after making its temporary copy (or a copy stopped before its clean-up
// script ran) leaves "hollowmere-uninstall-<x>.exe", a copy of "uninstall.exe", behind; a
// copy stopped while it wrote or started its script leaves that script too, whole or
// not. The next uninstall removes such copies, except one that still runs, and the
// scripts whose file is gone, except one whose file is still there. (The leftovers are
// laid down here: a run stopped by force under Wine can leave its tool children blocked
// for minutes, holding the test's output open.)
TEST_F(Uninstall, CopiesAndScriptsLeftByStoppedUninstallsAreRemoved) {
  ASSERT_NO_FATAL_FAILURE(install());
  fs::copy_file(uninstallExe(), temp / "hollowmere-uninstall-1f.exe");
  fs::copy_file(uninstallExe(), temp / "hollowmere-uninstall-0123456789abcdef.exe");
  auto busy = startBusyCopy("hollowmere-uninstall-2e.exe", "hollowmere-cleanup-c1.cmd");
  writeFileBytes(temp / "hollowmere-uninstall-notes.txt", "keep");
  const std::string whole = cleanupScriptFor("hollowmere-uninstall-1f.exe");
  writeFileBytes(temp / "hollowmere-cleanup-a1.cmd", "");
  writeFileBytes(temp / "hollowmere-cleanup-a2.cmd", whole.substr(0, whole.size() / 2));
  writeFileBytes(temp / "hollowmere-cleanup-b1.cmd", whole);

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectApplicationRemoved();
  EXPECT_TRUE(eventually([&] { return !fs::exists(uninstallExe()) && !fs::exists(manifestPath()); }));
  const std::vector<std::string> kept = {"hollowmere-cleanup-c1.cmd", "hollowmere-uninstall-2e.exe",
                                         "hollowmere-uninstall-notes.txt"};
  EXPECT_TRUE(eventually([&] { return sortedTempLeftovers() == kept; })) << testing::PrintToString(tempLeftovers());
}

// The clean-up copy's script stopped after the uninstall had finished: the copy and its
// script stay in the temporary folder, and no uninstall of that application comes again.
// The next run of the extractor, here the application installed anew, takes both; a copy
// that still runs, with its script, and a file of another name stay.
TEST_F(Uninstall, ACopyAndItsScriptLeftAfterTheLastUninstallGoWithTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(install());
  RunResult uninstalled = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(uninstalled.exitCode, 0u) << uninstalled.err;
  expectRecordsRemoved();
  fs::copy_file(binDir() / "extractor.exe", temp / "hollowmere-uninstall-1f.exe");
  writeFileBytes(temp / "hollowmere-cleanup-b1.cmd", cleanupScriptFor("hollowmere-uninstall-1f.exe"));
  auto busy = startBusyCopy("hollowmere-uninstall-2e.exe", "hollowmere-cleanup-c1.cmd");
  writeFileBytes(temp / "hollowmere-uninstall-notes.txt", "keep");

  fs::remove(launchedMarker());
  ASSERT_NO_FATAL_FAILURE(install());
  const std::vector<std::string> kept = {"hollowmere-cleanup-c1.cmd", "hollowmere-uninstall-2e.exe",
                                         "hollowmere-uninstall-notes.txt"};
  EXPECT_EQ(sortedTempLeftovers(), kept);
}

TEST_F(Uninstall, AShortcutEditedToPointElsewhereIsLeftInPlace) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path desktop = installedShortcuts[0];
  fs::remove(desktop);
  ASSERT_TRUE(writeShortcut(desktop, L"C:\\windows\\notepad.exe"));

  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(fs::is_regular_file(desktop));
  EXPECT_FALSE(fs::exists(installedShortcuts[1]));
  EXPECT_FALSE(fs::exists(appDir()));
  expectRecordsRemoved();
}

TEST_F(Uninstall, RefusedRunsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path moved = scratch / "manifest-aside.json";
  struct Case {
    const char* label;
    std::function<void()> arrange, undo;
    fs::path program;
    std::vector<std::wstring> args;
    const char* error;
  };
  const Case cases[] = {
      {"copy under another name",
       [&] { fs::copy_file(uninstallExe(), installRoot() / "uninstall-old.exe"); },
       [&] { fs::remove(installRoot() / "uninstall-old.exe"); }, installRoot() / "uninstall-old.exe",
       {L"--uninstall", L"--quiet"}, "InvalidUninstallLocation"},
      {"folder named update.bat", [&] { fs::create_directories(installRoot() / "update.bat"); },
       [&] { fs::remove(installRoot() / "update.bat"); }, uninstallExe(), {L"--uninstall", L"--quiet"},
       "InvalidUninstallLocation"},
      // Interactive: the missing manifest is found before the confirmation; the failure
      // page closes itself here (see InteractiveUninstallFailure for the page itself).
      {"manifest missing", [&] { fs::rename(manifestPath(), moved); }, [&] { fs::rename(moved, manifestPath()); },
       uninstallExe(), {}, "FileNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    RunOptions options = managerOptions();
    options.timeoutMs = 60000;
    RunResult run = runProgram(c.program, c.args, options);
    c.undo();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_TRUE(containsText(run.err, std::string("error: ") + c.error));
    EXPECT_TRUE(fs::is_regular_file(appDir() / "bin" / "launcher.exe"));
    EXPECT_TRUE(fs::is_directory(installRoot() / "self-extraction"));
    for (const auto& shortcut : installedShortcuts) EXPECT_TRUE(fs::exists(shortcut)) << shortcut;
    expectRecordsKept();
    EXPECT_TRUE(tempLeftovers().empty());
  }
  // A copy named "uninstall.exe" in other letter case is the installed manager.
  fs::rename(uninstallExe(), installRoot() / "UNINSTALL.EXE");
  RunResult run = runManagerAt(installRoot() / "UNINSTALL.EXE", {L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectApplicationRemoved();
}

// Interactive runs that fail end with a page that names the error, whether they fail
// before the confirmation (title "Application": the name is not known yet) or after it;
// quiet runs show nothing and only exit with the error.
TEST_F(Uninstall, InteractiveFailuresShowTheirPageAndQuietOnesDoNot) {
  ASSERT_NO_FATAL_FAILURE(install());
  writeFileBytes(taskState(), legacyTask() + "\n");
  RunOptions options = managerOptions();
  options.environment[L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE"] = std::nullopt;
  options.environment[L"HOLLOWMERE_TEST_SCHTASKS_FAIL"] = L"delete";
  auto click = [&](const StartedProcess& process, const std::wstring& title, const wchar_t* button) {
    return runProgram(binDir() / L"dialog-clicker.exe",
                      {L"--title", title, L"--pid", std::to_wstring(process.id()), L"--button", button});
  };

  const fs::path aside = scratch / "manifest-aside.json";
  fs::rename(manifestPath(), aside);
  {
    StartedProcess uninstaller(uninstallExe(), {}, options);
    RunResult closed = click(uninstaller, L"Application", L"Close");
    EXPECT_EQ(closed.exitCode, 0u) << "no failure page before the confirmation";
    EXPECT_EQ(uninstaller.wait(), 1u);
  }
  fs::rename(aside, manifestPath());

  options.timeoutMs = 60000;
  RunResult quiet = runProgram(uninstallExe(), {L"--uninstall", L"--quiet"}, options);
  EXPECT_FALSE(quiet.timedOut) << "a quiet run waited for a page";
  EXPECT_EQ(quiet.exitCode, 1u);
  EXPECT_TRUE(containsText(quiet.err, "error: WindowsCommandFailed"));
  expectRecordsKept();

  writeFileBytes(taskState(), legacyTask() + "\n");
  StartedProcess uninstaller(uninstallExe(), {L"--uninstall"}, options);
  RunResult confirmed = click(uninstaller, widen(name), L"App");
  ASSERT_EQ(confirmed.exitCode, 0u) << confirmed.err;
  RunResult closed = click(uninstaller, widen(name), L"Close");
  EXPECT_EQ(closed.exitCode, 0u) << "no failure page after the confirmation";
  EXPECT_EQ(uninstaller.wait(), 1u);
  expectRecordsKept();
}

// The confirmation dialog, answered from outside by the dialog helper.
struct DialogAnswer {
  const char* label;
  const wchar_t* button;
};

class InteractiveUninstall : public Uninstall, public testing::WithParamInterface<DialogAnswer> {};

TEST_P(InteractiveUninstall, DoesWhatTheConfirmationAnswered) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::wstring button = GetParam().button;
  writeFileBytes(installRoot() / "settings.json", "{}");

  StartedProcess uninstaller(uninstallExe(), {}, managerOptions());
  RunResult clicked = runProgram(binDir() / L"dialog-clicker.exe",
                                 {L"--title", widen(name), L"--pid", std::to_wstring(uninstaller.id()),
                                  L"--button", button});
  std::optional<DWORD> status = uninstaller.wait();
  ASSERT_EQ(clicked.exitCode, 0u) << clicked.err;
  ASSERT_EQ(status, 0u);

  if (button == L"Cancel") {
    EXPECT_TRUE(fs::is_regular_file(appDir() / "bin" / "launcher.exe"));
    EXPECT_TRUE(fs::is_directory(installRoot() / "self-extraction"));
    for (const auto& shortcut : installedShortcuts) EXPECT_TRUE(fs::exists(shortcut)) << shortcut;
    expectRecordsKept();
    EXPECT_TRUE(tempLeftovers().empty()) << testing::PrintToString(tempLeftovers());
    EXPECT_FALSE(fs::exists(taskLog())) << "the task was looked up before the answer";
  } else if (button == L"App") {
    expectApplicationRemoved();
    expectRecordsRemoved();
    EXPECT_TRUE(fs::exists(installRoot() / "settings.json"));
  } else {
    // "App and Data" asks the clean-up copy to delete the data although no
    // "--delete-data" was given.
    EXPECT_TRUE(eventually([&] { return !fs::exists(installRoot()); }));
    expectApplicationRemoved();
    EXPECT_FALSE(registryEntryExists());
    EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, InteractiveUninstall,
                         testing::Values(DialogAnswer{"Cancel", L"Cancel"}, DialogAnswer{"App", L"App"},
                                         DialogAnswer{"AppAndData", L"App and Data"}),
                         [](const testing::TestParamInfo<DialogAnswer>& info) { return info.param.label; });

}  // namespace
}  // namespace hm::test
