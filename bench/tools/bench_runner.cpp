// Runs one program to its end and prints what it cost: wall time, exit code, and the
// peak working set and peak private memory Windows recorded for it. Used by the
// benchmarks under bench/ to measure the installer and the update modes.
//
//   install-bench-runner [--parent PLAN RELEASE] [NAME=VALUE...] PROGRAM [ARGS...]
//
// --parent starts a stand-in for the running application (a copy of this program that
// only sleeps), writes its process id into the file PLAN in place of the text
// "__PARENT_PID__", and ends it once the file RELEASE appears. Times are printed in
// 100 ns units of the performance counter, which Wine takes from the host's monotonic
// clock, so a benchmark can set them beside its own observations.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

long long counterNow100ns() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<long long>(static_cast<double>(now.QuadPart) * 1e7 / static_cast<double>(frequency.QuadPart));
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The stand-in for the running application: a sleeping copy of this program.
bool startParent(PROCESS_INFORMATION& parent) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), 32768));
  std::wstring line = hm::test::quoteArgument(self) + L" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  return CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &parent) != 0;
}

bool writeParentId(const std::wstring& planPath, DWORD pid) {
  std::string plan = hm::test::readFileBytes(planPath);
  const std::string marker = "__PARENT_PID__";
  std::size_t at = plan.find(marker);
  if (at == std::string::npos) return false;
  plan.replace(at, marker.size(), std::to_string(pid));
  hm::test::writeFileBytes(planPath, plan);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--sleep") {
    Sleep(INFINITE);
    return 0;
  }
  int first = 1;
  std::wstring releasePath;
  PROCESS_INFORMATION parent{};
  if (argc > 3 && std::wstring(argv[1]) == L"--parent") {
    releasePath = argv[3];
    if (!startParent(parent) || !writeParentId(argv[2], parent.dwProcessId)) {
      std::fprintf(stderr, "cannot start the parent stand-in\n");
      return 2;
    }
    first = 4;
  }
  // Leading NAME=VALUE arguments set variables for the program: Wine fills the profile
  // variables from its registry, so they cannot come from the Unix environment.
  for (; first < argc; ++first) {
    std::wstring arg = argv[first];
    std::size_t eq = arg.find(L'=');
    if (eq == std::wstring::npos || eq == 0) break;
    SetEnvironmentVariableW(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str());
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: install-bench-runner [--parent PLAN RELEASE] [NAME=VALUE...] PROGRAM [ARGS...]\n");
    return 2;
  }
  std::wstring commandLine;
  for (int i = first; i < argc; ++i) {
    if (i > first) commandLine += L' ';
    commandLine += hm::test::quoteArgument(argv[i]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const long long start = counterNow100ns();
  if (!CreateProcessW(argv[first], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start the program (error %lu)\n", GetLastError());
    if (parent.hProcess != nullptr) TerminateProcess(parent.hProcess, 0);
    return 2;
  }
  // Sampled while the program runs too: some platforms (Wine) forget the figures of a
  // process that has ended.
  SIZE_T peakWorkingSet = 0, peakPrivate = 0;
  auto sample = [&] {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (K32GetProcessMemoryInfo(pi.hProcess, &counters, sizeof(counters))) {
      peakWorkingSet = std::max({peakWorkingSet, counters.PeakWorkingSetSize, counters.WorkingSetSize});
      peakPrivate = std::max({peakPrivate, counters.PeakPagefileUsage, counters.PagefileUsage});
    }
  };
  long long parentExit = 0;
  auto releaseParent = [&] {
    if (parent.hProcess == nullptr || parentExit != 0 || !fileExists(releasePath)) return;
    TerminateProcess(parent.hProcess, 0);
    WaitForSingleObject(parent.hProcess, INFINITE);
    parentExit = counterNow100ns();
  };
  while (WaitForSingleObject(pi.hProcess, parent.hProcess != nullptr && parentExit == 0 ? 2 : 20) == WAIT_TIMEOUT) {
    sample();
    releaseParent();
  }
  sample();
  const long long end = counterNow100ns();
  if (parent.hProcess != nullptr) {
    if (parentExit == 0) TerminateProcess(parent.hProcess, 0);
    CloseHandle(parent.hThread);
    CloseHandle(parent.hProcess);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("elapsed_ms=%.0f\nexit_code=%lu\npeak_working_set_bytes=%llu\npeak_private_bytes=%llu\n"
              "start_100ns=%lld\nparent_exit_100ns=%lld\nend_100ns=%lld\n",
              static_cast<double>(end - start) / 1e4, code, static_cast<unsigned long long>(peakWorkingSet),
              static_cast<unsigned long long>(peakPrivate), start, parentExit, end);
  return 0;
}
