#pragma once
// The prepare lock: a non-blocking exclusive lock on the first byte of
// ".hollowmere-prepare.lock" in the channel root. Holding the returned handle open is
// holding the lock; closing it releases it. The file is never read, written or deleted.
// Free of windows.h.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

inline constexpr std::string_view kPrepareLockFileName = ".hollowmere-prepare.lock";

// Creates the lock file below `channelRoot` (borrowed, never closed) when missing, or
// opens it without following a link, and takes the lock without waiting.
// `InstallationBusy` when another handle holds it; `InvalidInstallPath` when the name is
// taken by something that is not a regular file (a folder gives the open's error, such
// as `IsDir`); other file-layer errors pass through. No handle is left open on failure.
Result<UniqueFileHandle> acquirePrepareLock(FileSystem& fs, FileHandle channelRoot);

}  // namespace hm
