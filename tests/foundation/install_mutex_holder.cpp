// Test helper: takes the per-install mutex of the root given as first argument in another
// process. "hold": prints "held", keeps the mutex until its standard input ends, then
// releases it. "abandon": prints "held" and exits without releasing it, as a crashed
// process would.

#include <windows.h>

#include <cstdio>
#include <string>

#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  std::string root = hm::fromWide(argv[1]);
  std::wstring mode = argv[2];
  auto mutex = hm::acquireInstallMutex(root, hm::kWaitForever);
  if (!mutex) {
    std::printf("error %d\n", static_cast<int>(mutex.error()));
    std::fflush(stdout);
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  if (mode == L"abandon") {
    // Leave without ReleaseMutex: the system marks the mutex abandoned.
    TerminateProcess(GetCurrentProcess(), 0);
  }
  char buffer[64];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got != 0) {
  }
  mutex->release();
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
