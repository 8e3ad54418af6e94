#pragma once
// Starting the main process so that exactly its three standard handles cross into it,
// watching it, and reporting its start and end.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process_win.h"
#include "launcher/environment_map.h"
#include "launcher/launcher_error.h"
#include "launcher/process_events.h"

namespace hm::launcher {

// Input, output, error, as GetStdHandle returns them. A handle is missing when it is null
// or INVALID_HANDLE_VALUE.
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

bool isMissingHandle(HANDLE handle) noexcept;

StandardHandles getStandardHandles() noexcept;

// An inheritable duplicate of a present handle, or an inheritable handle on "NUL" (read
// access for the input slot, write for the others) when it is missing or turns out to be
// invalid. Errors `StandardHandleDuplicationFailed`, `NullStandardHandleUnavailable`.
LResult<HANDLE> duplicateInheritableStdHandle(HANDLE handle, bool inputSlot);

// What startMainProcess asks of the system about consoles and standard handles; tests
// replace it because Wine never lets AttachConsole succeed.
struct ConsoleSeam {
  std::function<StandardHandles()> readStandardHandles = getStandardHandles;
  std::function<bool()> attachParentConsole = [] { return AttachConsole(ATTACH_PARENT_PROCESS) != FALSE; };
};

// The started child's process and thread handles, each closed once.
using StartedProcess = common::StartedChild;

// Starts the command line (built by buildChildCommandLine) with `environment` as the
// complete environment and `workingFolder` as its folder. Console on: first attaches to
// the starter's console and hands over the console's handles for slots that had none;
// console off: CREATE_NO_WINDOW. Only the three standard duplicates are inherited.
// Writes "Failed to create process" and gives `SpawnFailed` when the start fails.
LResult<StartedProcess> startMainProcess(std::string_view commandLine, const EnvironmentMap& environment,
                                         std::string_view workingFolder, bool consoleOn,
                                         const ConsoleSeam& seam = {});

// Starts the helper program at `programPath` (named explicitly, so that a file without an
// extension is run as it is) with the launcher's own three standard handles (only those
// are inherited), no CREATE_NO_WINDOW and no console attach; writes nothing. A failed
// start gives `SpawnFailed`.
LResult<StartedProcess> startHelperProcess(std::string_view programPath, std::string_view commandLine,
                                           const EnvironmentMap& environment, std::string_view workingFolder);

// How the watch learns the child's identity; tests replace it to reach the identity-error
// path.
struct IdentitySeam {
  std::function<DWORD(HANDLE)> processId = [](HANDLE process) { return GetProcessId(process); };
  std::function<BOOL(HANDLE, FILETIME*)> creationTime = [](HANDLE process, FILETIME* created) {
    FILETIME exited, kernel, user;
    return GetProcessTimes(process, created, &exited, &kernel, &user);
  };
};

// Identity, spawn or identity-error event, wait without limit, exit or wait-error event,
// then the line "Child process exited with code: <code>". Closes both handles. Returns
// the exit code, or `ChildWaitFailed`.
LResult<std::uint32_t> watchMainProcess(StartedProcess& started, const IdentitySeam& seam = {});

}  // namespace hm::launcher
