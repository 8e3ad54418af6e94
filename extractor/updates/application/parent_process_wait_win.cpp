/*
 * Opens the process by id and maps a single bounded wait on it to success or an error.
 */
#include "extractor/updates/application/parent_process_wait.h"

#include <windows.h>

#include "extractor/foundation/unique_handle_win.h"

namespace hm {

Status waitForParentProcessExit(std::uint32_t pid, std::uint32_t timeoutMs) {
  // `SYNCHRONIZE` is the only right a wait needs. A process that has exited but still has an
  // object satisfies the wait at once.
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // The id names no process: the parent is already gone.
    if (GetLastError() == ERROR_INVALID_PARAMETER) return {};
    return fail(Error::ParentProcessWaitFailed);
  }
  DWORD waited = WaitForSingleObject(process.get(), timeoutMs);
  if (waited == WAIT_OBJECT_0) return {};
  if (waited == WAIT_TIMEOUT) return fail(Error::ParentProcessWaitTimedOut);
  return fail(Error::ParentProcessWaitFailed);
}

}  // namespace hm
