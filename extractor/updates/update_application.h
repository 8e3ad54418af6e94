#pragma once
// Update application ("--apply-update"): read and validate the plan, take the install's
// locks, prove that this is the temporary update helper, execute the plan, publish the
// result and clean up after the attempt (payload files, the previous folder, the plan, the
// scheduled update task, the helper itself), starting the previous version again after a
// failure when that is safe. The mode's entry point `runApplyUpdate` is in update_modes.h.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/update_plan.h"
#include "extractor/updates/update_plan_execution.h"

namespace hm {

// "hollowmere-update-" + id + ".exe", the name the helper copy must run under.
inline constexpr std::string_view kUpdateHelperPrefix = "hollowmere-update-";

// The running program's full path, once proved to be "hollowmere-update-<id>.exe"
// (exact case) directly in the temporary folder: `InvalidUpdatePlan` for a bad id,
// `InvalidUpdateHelper` for another name, `InvalidUpdatePath` when it is not a regular
// file, `InvalidUninstallLocation` when it is not genuinely in the temporary folder.
Result<std::string> verifyUpdateHelperPath(std::string_view transactionId);
// The same checks for a given program path (the seam tests use).
Result<std::string> verifyUpdateHelperPathFor(std::string_view programPath,
                                              std::string_view transactionId,
                                              FileSystem& fs = nativeFileSystem());

// Names left in "self-extraction" by a failed attempt that may be deleted (the prepared-
// update names only when their content also matches the plan).
bool isFailedPayloadName(std::string_view name, std::string_view hash) noexcept;
bool isPreparedUpdateStateName(std::string_view name) noexcept;
// Names of stale state removed after a successful update (the payload itself excepted).
bool isStaleCommittedStateName(std::string_view name) noexcept;

// After a failure in "extracting" or "validating_payload", and for a prepared-stage plan
// after any failure from "extracting" on (its stage is gone then): deletes the failed
// payload files of the plan in the payload's folder. Other cases do nothing.
Status invalidateFailedUpdatePayload(const UpdatePlan& plan, UpdatePhase phase,
                                     FileSystem& fs = nativeFileSystem());

// After a successful update: removes the leftovers of earlier preparations and attempts
// in the payload's folder (the payload itself excepted, and only regular files; a stale
// prepared-update document takes its stage along). A file that cannot be removed is only
// warned about.
Status cleanStaleCommittedState(const UpdatePlan& plan, FileSystem& fs = nativeFileSystem());

// Removes the previous version's folder set aside by the swap; nothing there is fine, and
// anything but a folder is `InvalidUpdatePath`.
Status removePreviousFolder(std::string_view previous, FileSystem& fs = nativeFileSystem());

// Starts the installed launcher again after a failed update when that is safe.
void relaunchPreviousApp(const UpdatePlan& plan, UpdatePhase phase, bool parentExited,
                         Error error) noexcept;

// Arranges for the helper's own file to be deleted after it exits.
void scheduleUpdateHelperCleanup(std::string_view programPath) noexcept;

// Runs "schtasks.exe /Delete /TN ApplicationUpdate_<first 24 of id> /F"; outcome ignored.
void deleteUpdateTask(std::string_view transactionId) noexcept;

}  // namespace hm
