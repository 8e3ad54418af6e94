// A test stand-in for schtasks.exe. Wine's own answers /query with success for any task,
// so a later /delete of that task fails; this one keeps its tasks in a state file and
// answers /query, /end and /delete the way Windows does.
//
//   HOLLOWMERE_TEST_SCHTASKS_STATE  file with one task name per line (absent: no tasks)
//   HOLLOWMERE_TEST_SCHTASKS_FAIL   a verb ("query", "end", "delete") that fails once asked
//   HOLLOWMERE_TEST_SCHTASKS_LOG    file every call is appended to, one line each
//
// Only the forms the product sends are understood:
//   schtasks /query /tn NAME      exit 0 when NAME exists, else 1
//   schtasks /end /tn NAME        exit 0 when NAME exists, else 1
//   schtasks /delete /tn NAME /f  removes NAME; exit 0 when it existed, else 1
// Anything else exits 87 with a message, so an unexpected command line shows in a test.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buffer, n);
}

std::vector<std::string> readTasks(const std::optional<std::wstring>& state) {
  std::vector<std::string> tasks;
  if (!state) return tasks;
  std::ifstream in(std::filesystem::path(*state), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) tasks.push_back(line);
  }
  return tasks;
}

void writeTasks(const std::wstring& state, const std::vector<std::string>& tasks) {
  std::ofstream out(std::filesystem::path(state), std::ios::binary | std::ios::trunc);
  for (const auto& task : tasks) out << task << "\n";
}

bool equalsNoCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

int failWith(const char* message, int code) {
  std::fprintf(stderr, "%s\n", message);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (auto log = env(L"HOLLOWMERE_TEST_SCHTASKS_LOG")) {
    std::ofstream out(std::filesystem::path(*log), std::ios::binary | std::ios::app);
    std::string line = "schtasks";
    for (const auto& arg : args) line += " " + narrow(arg);
    out << line << "\n";
  }

  bool wellFormed = (args.size() == 3 || args.size() == 4) && equalsNoCase(args[1], L"/tn");
  std::wstring verb = args.empty() ? L"" : args[0];
  std::string which;
  if (equalsNoCase(verb, L"/query") && args.size() == 3) {
    which = "query";
  } else if (equalsNoCase(verb, L"/end") && args.size() == 3) {
    which = "end";
  } else if (equalsNoCase(verb, L"/delete") && args.size() == 4 && equalsNoCase(args[3], L"/f")) {
    which = "delete";
  }
  if (!wellFormed || which.empty()) return failWith("schtasks stand-in: unexpected command line", 87);

  if (auto failVerb = env(L"HOLLOWMERE_TEST_SCHTASKS_FAIL"); failVerb && narrow(*failVerb) == which) {
    return failWith("ERROR: Access is denied.", 1);
  }

  auto state = env(L"HOLLOWMERE_TEST_SCHTASKS_STATE");
  std::vector<std::string> tasks = readTasks(state);
  std::string name = narrow(args[2]);
  auto found = std::find(tasks.begin(), tasks.end(), name);
  if (found == tasks.end()) {
    return failWith("ERROR: The system cannot find the file specified.", 1);
  }
  if (which == "delete") {
    tasks.erase(found);
    writeTasks(*state, tasks);
    std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
  } else if (which == "end") {
    std::printf("SUCCESS: The scheduled task \"%s\" has been terminated successfully.\n", name.c_str());
  } else {
    std::printf("TaskName  %s\n", name.c_str());
  }
  return 0;
}
