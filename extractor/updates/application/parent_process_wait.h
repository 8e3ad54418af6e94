#pragma once
// Waiting for the running application to exit before its "app" folder is replaced: the
// one call of update application that reaches a process of the machine, and so passes
// beside the machine record.

#include <cstdint>

#include "extractor/foundation/error.h"

namespace hm {

// Longest wait for the running application to exit.
inline constexpr std::uint32_t kParentWaitMilliseconds = 120000;

// Waits until the process `pid` is gone: an id that names no process counts as gone.
// `ParentProcessWaitFailed` when it cannot be opened or waited for,
// `ParentProcessWaitTimedOut` after `timeoutMs`.
Status waitForParentProcessExit(std::uint32_t pid, std::uint32_t timeoutMs = kParentWaitMilliseconds);

}  // namespace hm
