#pragma once
// How an update attempt ends, whatever its outcome: one finishing path that publishes the
// result, cleans up after a success or invalidates the payload after a failure, starts the
// previous version again when that is safe, arranges for the helper copy's deletion,
// deletes the scheduled update task and the plan. Also the operations of that path.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_execution.h"

namespace hm {

// What one attempt came to, and what its finishing path may do about it.
struct UpdateOutcome {
  std::optional<Error> error;  // none: the update was applied
  UpdatePhase phase = UpdatePhase::validating;
  bool parentExited = false;
  // A result document is written only where the plan's result path was proved.
  bool publish = true;
  std::string_view publishFailureLine;  // empty: a failed publication is not reported
  // After a failure: whether the previous version may be started again (by the rules of
  // `relaunchPreviousApp`).
  bool relaunch = true;
  // The helper copy to delete once it has exited; none when it was not proved.
  std::optional<std::string> helper;
  // The plan file is deleted only where it was proved to be the plan of this install.
  bool deletePlan = true;
  std::string_view planRemovalFailureLine;  // empty: a failed deletion is not reported
  // After a success: "<app>.previous", removed once the result is published.
  std::string previousFolder;
};

// The one finishing path: publication, then the clean-up after a success (stale payload
// state, the previous folder, a second publication when the first failed) or the
// invalidation of a failed payload and the relaunch of the previous version, then the
// helper's deletion, the scheduled task and the plan. Returns the attempt's error, or
// after a success the error of the second publication.
Status finishUpdateAttempt(const Machine& machine, const UpdatePlan& plan, std::string_view planPath,
                           const UpdateOutcome& outcome);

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
                                     FileSystem& fs);

// After a successful update: removes the leftovers of earlier preparations and attempts
// in the payload's folder (the payload itself excepted, and only regular files; a stale
// prepared-update document takes its stage along). A file that cannot be removed is only
// warned about.
Status cleanStaleCommittedState(const UpdatePlan& plan, FileSystem& fs);

// Removes the previous version's folder set aside by the swap; nothing there is fine, and
// anything but a folder is `InvalidUpdatePath`.
Status removePreviousFolder(std::string_view previous, FileSystem& fs);

// Starts the installed launcher again after a failed update when that is safe.
void relaunchPreviousApp(const Machine& machine, const UpdatePlan& plan, UpdatePhase phase,
                         bool parentExited,
                         Error error) noexcept;

// Arranges for the helper's own file to be deleted after it exits.
void scheduleUpdateHelperCleanup(const Machine& machine, std::string_view programPath) noexcept;

// Runs "schtasks.exe /Delete /TN ApplicationUpdate_<first 24 of id> /F"; outcome ignored.
void deleteUpdateTask(const Machine& machine, std::string_view transactionId) noexcept;

}  // namespace hm
