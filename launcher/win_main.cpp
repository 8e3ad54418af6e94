// The launcher's entry point: hands the command line and the environment to the run and
// turns a failure into "error: <Name>" and exit status 1.
#include <windows.h>

#include <new>
#include <string>

#include "launcher/environment_map.h"
#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_main.h"
#include "launcher/launcher_text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace hm::launcher;
  LauncherError failure = LauncherError::Unexpected;
  try {
    const std::string commandLine = fromWide(GetCommandLineW());
    auto status = launcherMain(commandLine, EnvironmentMap::fromProcess());
    if (status) return 0;
    failure = status.error();
  } catch (const std::bad_alloc&) {
    failure = LauncherError::OutOfMemory;
  } catch (...) {
    failure = LauncherError::Unexpected;
  }
  writeLauncherLine("error: " + std::string(launcherErrorName(failure)));
  return 1;
}
