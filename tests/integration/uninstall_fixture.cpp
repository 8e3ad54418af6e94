/*
 * Drives a real installed uninstall manager as a child process and observes the results from
 * outside, through files, the registry and the process list. A test calls install() first, because
 * the manifest it leaves supplies the shortcut paths and nonce read later. The manager is then run
 * to completion through runManagerAt, or started without waiting as a StartedProcess, which builds
 * its own environment block. Since clean-up may go on after the manager exits, later checks poll
 * through eventually() instead of looking once.
 */
#include "tests/integration/uninstall_fixture.h"

#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace hm::test {
namespace fs = std::filesystem;

// The base set-up has to come first, because the temporary folder is made below scratch.
void UninstallTest::SetUp() {
  InstallTest::SetUp();
  temp = scratch / L"T\u00e9mp \u00fc";
  fs::create_directories(temp);
}

// The checks run while the manifest still exists, and the shortcut paths are kept in
// installedShortcuts so that a test can look for them after the manifest is gone. A failed ASSERT
// only leaves this method, so callers need ASSERT_NO_FATAL_FAILURE around it to stop as well.
void UninstallTest::install() {
  ASSERT_NO_FATAL_FAILURE(installVersion("1.0.0"));
  ASSERT_FALSE(waitForLaunch().empty()) << "the installed launcher was not started";
  installedShortcuts = shortcuts();
  ASSERT_EQ(installedShortcuts.size(), 2u);
  for (const auto& shortcut : installedShortcuts) ASSERT_TRUE(fs::is_regular_file(shortcut)) << shortcut;
  ASSERT_TRUE(registryEntryExists());
}

RunOptions UninstallTest::managerOptions() const {
  RunOptions options = installerOptions();
  options.environment[L"HOLLOWMERE_TEST_SCHTASKS_STATE"] = taskState().wstring();
  options.environment[L"HOLLOWMERE_TEST_SCHTASKS_LOG"] = taskLog().wstring();
  return options;
}

RunResult UninstallTest::runManager(const std::vector<std::wstring>& args) const {
  return runManagerAt(uninstallExe(), args);
}

RunResult UninstallTest::runManagerAt(const fs::path& program, const std::vector<std::wstring>& args) const {
  return runProgram(program, args, managerOptions());
}

std::string UninstallTest::manifestNonce() const {
  auto manifest = nlohmann::json::parse(readFileBytes(manifestPath()));
  return manifest.at("install_nonce").get<std::string>();
}

// A member that is absent or not a string makes the JSON library throw, so the result holds
// exactly two paths, desktop first.
std::vector<fs::path> UninstallTest::shortcuts() const {
  auto manifest = nlohmann::json::parse(readFileBytes(manifestPath()));
  std::vector<fs::path> out;
  for (const char* key : {"desktop_shortcut", "start_menu_shortcut"}) {
    out.emplace_back(widen(manifest.at(key).get<std::string>()));
  }
  return out;
}

// The query exits with 0 only when the key is found; /reg:64 fixes the 64-bit registry view
// whatever the bitness of the caller.
bool UninstallTest::registryEntryExists() const {
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe", {L"query", widen(registryKey()), L"/reg:64"});
  return query.exitCode == 0;
}

std::vector<std::string> UninstallTest::tempLeftovers() const {
  std::vector<std::string> names;
  // With an error code passed in, a folder that cannot be opened yields an empty range, so it
  // counts as having no leftovers.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    std::string name = narrow(entry.path().filename().wstring());
    if (name.starts_with("hollowmere-uninstall-") || name.starts_with("hollowmere-cleanup-")) {
      names.push_back(name);
    }
  }
  return names;
}

// The condition is tested before the deadline, so it runs at least once even with a zero limit,
// and once more after the last sleep.
bool UninstallTest::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool UninstallTest::cleanupFinished() const {
  return eventually([&] { return tempLeftovers().empty(); });
}

std::vector<DWORD> UninstallTest::processesBelow(const fs::path& folder) {
  std::wstring prefix = folder.wstring();
  if (!prefix.ends_with(L'\\')) prefix += L'\\';
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    // Processes that ended meanwhile or deny access are skipped, so the list covers only those
    // this user may query.
    if (process == nullptr) continue;
    std::wstring image(32768, L'\0');
    // On input this is the buffer's capacity; on success the call replaces it with the path's
    // length without the terminator.
    DWORD size = static_cast<DWORD>(image.size());
    DWORD exitCode = 0;
    // An exited process can stay listed while someone holds a handle to it, hence the exit code
    // test. The comparison ignores case, as Windows paths do.
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size) && GetExitCodeProcess(process, &exitCode) &&
        exitCode == STILL_ACTIVE && size > prefix.size() &&
        _wcsnicmp(image.c_str(), prefix.c_str(), prefix.size()) == 0) {
      ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return ids;
}

namespace {

std::wstring environmentBlock(const RunOptions& options) {
  // Windows variable names ignore case, so an override for PATH must replace an inherited Path
  // instead of adding a second entry. The same ordering gives the sorted block Windows expects.
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, NoCase> vars;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry; entry += wcslen(entry) + 1) {
    std::wstring text(entry);
    // The search starts at index 1 because per-drive entries begin with an equals sign: "=C:=C:\x"
    // splits into the name "=C:" and the value "C:\x".
    auto eq = text.find(L'=', 1);
    if (eq != std::wstring::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  FreeEnvironmentStringsW(own);
  for (const auto& [key, value] : options.environment) {
    if (value) {
      vars[key] = *value;
    } else {
      // An option without a value removes the inherited variable.
      vars.erase(key);
    }
  }
  std::wstring block;
  for (const auto& [key, value] : vars) {
    block += key + L"=" + value;
    block.push_back(L'\0');
  }
  // An additional null ends the block, as in A=1, null, B=2, null, null.
  block.push_back(L'\0');
  return block;
}

}  // namespace

StartedProcess::StartedProcess(const fs::path& program, const std::vector<std::wstring>& args,
                               const RunOptions& options) {
  std::wstring commandLine = quoteArgument(program.wstring());
  for (const auto& arg : args) commandLine += L" " + quoteArgument(arg);
  std::wstring environment = environmentBlock(options);
  std::wstring cwd = options.workingDirectory ? options.workingDirectory->wstring() : L"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // CreateProcessW may write to the command line, so it gets a mutable buffer. The flag is needed
  // because the environment is UTF-16, and a null directory means the child inherits the current
  // one.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info_)) {
    throw std::runtime_error("CreateProcessW failed for " + narrow(program.wstring()));
  }
}

// A zero timeout merely asks whether the process still runs, so a child abandoned by a failing
// test is ended with status 99. Both handles stay open until here, which also keeps the process id
// from being reused.
StartedProcess::~StartedProcess() {
  if (info_.hProcess) {
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }
}

std::optional<DWORD> StartedProcess::wait(DWORD timeoutMs) {
  if (WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(info_.hProcess, 99);
    // Termination is asynchronous, so this second wait makes sure the process has really ended
    // before the caller goes on.
    WaitForSingleObject(info_.hProcess, INFINITE);
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(info_.hProcess, &status);
  return status;
}

}  // namespace hm::test
