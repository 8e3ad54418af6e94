#pragma once
// Making a hard link below a folder handle. With the native file system this is the NT
// call that names an open file anew relative to a folder handle (so no path outside the
// extracted tree is ever formed), with its statuses mapped to error names; any other
// file system (the in-memory fake of the tests) makes the link through its own
// interface.

#include <cstdint>
#include <functional>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// An interrupted call is repeated at most this many times before giving up with Canceled.
inline constexpr int kMaxInterruptedLinkRetries = 16;

// Gives the open regular file `targetFile` the new name `name` (one component) below
// `folder`. An existing name fails with PathAlreadyExists and is never replaced.
// The file system's cancellation check runs before every attempt.
Status makeHardLinkBelow(FileSystem& fs, FileHandle targetFile, FileHandle folder,
                         std::string_view name);

// The link made through `fs.createHardLink`, after the cancellation check: what
// `makeHardLinkBelow` does for any file system but the native one.
Status makeHardLinkThrough(FileSystem& fs, FileHandle targetFile, FileHandle folder,
                           std::string_view name);

// How the hard-link call's status is treated.
enum class HardLinkStatus : std::uint8_t { linked, retry, failed };
struct HardLinkOutcome {
  HardLinkStatus status;
  Error error;  // meaningful when status is failed
};
HardLinkOutcome classifyHardLinkStatus(std::int32_t ntStatus) noexcept;

// Makes the hard-link call `attempt` (which answers its NTSTATUS) until it is no longer
// interrupted: the file system's cancellation check runs before every attempt, an
// interrupted call is repeated at most kMaxInterruptedLinkRetries times (then Canceled),
// and any other status is mapped by classifyHardLinkStatus.
Status retryInterruptedLinkCall(FileSystem& fs, const std::function<std::int32_t()>& attempt);

}  // namespace hm
