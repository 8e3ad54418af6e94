// A stand-in for a running application: copied into an installed bundle and started by a
// test, it stays up for a minute unless something stops it.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  Sleep(60000);
  return 0;
}
