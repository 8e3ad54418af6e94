// The extractor's entry point: hands the command line and environment to program entry.
#include <windows.h>

#include "extractor/entry/program_entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t* environment = GetEnvironmentStringsW();
  const int status = hm::extractorMain(GetCommandLineW(), environment);
  if (environment != nullptr) FreeEnvironmentStringsW(environment);
  return status;
}
