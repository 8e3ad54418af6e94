// Runs one program to its end and prints what it cost: wall time, exit code, and the
// peak working set and peak private memory Windows recorded for it. Used by
// bench/install/run to measure the installer.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

int wmain(int argc, wchar_t** argv) {
  // Leading NAME=VALUE arguments set variables for the program: Wine fills the profile
  // variables from its registry, so they cannot come from the Unix environment.
  int first = 1;
  for (; first < argc; ++first) {
    std::wstring arg = argv[first];
    std::size_t eq = arg.find(L'=');
    if (eq == std::wstring::npos || eq == 0) break;
    SetEnvironmentVariableW(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str());
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: install-bench-runner [NAME=VALUE...] PROGRAM [ARGS...]\n");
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
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(argv[first], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start the program (error %lu)\n", GetLastError());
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
  while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) sample();
  sample();
  QueryPerformanceCounter(&end);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  std::printf("elapsed_ms=%.0f\nexit_code=%lu\npeak_working_set_bytes=%llu\npeak_private_bytes=%llu\n", ms, code,
              static_cast<unsigned long long>(peakWorkingSet), static_cast<unsigned long long>(peakPrivate));
  return 0;
}
