#pragma once
// The prepare lock: a non-blocking exclusive lock on the first byte of
// ".hollowmere-prepare.lock" in the channel root. Holding the returned handle open is
// holding the lock; closing it releases it. The file is never read, written or deleted.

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

// What a caller with error names of its own makes of the same procedure. The installer's
// form opens an existing lock file for writing and refuses a folder in the open itself;
// update preparation only reads it and judges the entry by its kind.
struct PrepareLockRules {
  Error notARegularFile = Error::InvalidInstallPath;
  Error heldElsewhere = Error::InstallationBusy;
  bool openExistingForWrite = true;
  bool refuseDirectoryOnOpen = true;
};
Result<UniqueFileHandle> acquirePrepareLock(FileSystem& fs, FileHandle channelRoot,
                                            const PrepareLockRules& rules);

}  // namespace hm
