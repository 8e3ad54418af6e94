#pragma once
// Carrying out a validated update plan while update application holds the per-install
// mutex and the prepare lock: build or check the stage holding the new bundle, check the
// bundle's own metadata against the plan, wait for the running application to exit, swap
// the new bundle in for "app" (keeping the old one as "<app>.previous"), integrate it with
// Windows and start its launcher, moving the old version back when a step after the swap
// fails. Each of these is a step of one undo list (the integration's undo registers the
// old version again once it is back); the phase reached and whether the parent was seen to
// exit follow from the step the list began last, so that the caller can report them and
// decide what to clean up.

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/updates/application/update_plan.h"

namespace hm {

// The numeric values are those written by earlier versions and do not follow the run
// order (the parent is waited for after the payload is checked): compare by value.
enum class UpdatePhase : std::uint8_t {
  validating = 0,
  waiting_for_parent = 1,
  extracting = 2,
  validating_payload = 3,
  swapping = 4,
  integrating = 5,
  launching = 6,
  complete = 7,
};

// "validating", "waiting_for_parent", ... as written into the update result.
std::string_view updatePhaseTag(UpdatePhase phase) noexcept;

// Owned by the caller, filled by `executeUpdatePlan` as it returns.
struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::validating;  // most recently entered; on failure, where it failed
  bool parent_exited = false;                   // set just before "swapping"; never cleared
};

// Executes `plan` (already passed `validateUpdatePlan`). `displayName` and
// `installRootName` come from the plan check; a restored old version is registered under
// `displayName`, wherever it came from. On success returns the path of
// "<app>.previous", which still holds the old version (the caller removes it after
// publishing the result). The stage is removed on success and on every failure from
// "extracting" on; a stale "<app>.previous" and a version that has to leave "app" during a
// restore are renamed into the stage first, so that they go with it.
Result<std::string> executeUpdatePlan(const Machine& machine, const UpdatePlan& plan,
                                      std::string_view displayName,
                                      std::string_view installRootName,
                                      UpdateProgress& progress);

// "<app>.update-<transaction id>": where a full-archive update unpacks, beside "app".
std::string updateStageName(std::string_view app, std::string_view transactionId);

// Deletes `path` as a tree when it is a folder (never following a link); ignores failures.
void deleteTreeIfDirectory(std::string_view path, FileSystem& fs) noexcept;

// Windows integration of `bundle` with the plan's identifier and channel and the given
// name, hash (empty: none) and install-root name.
Status runWindowsIntegrationForUpdate(const Machine& machine, std::string_view bundle,
                                      std::string_view name,
                                      const UpdatePlan& plan, std::string_view hash,
                                      std::string_view installRootName);

// "Warning: Could not restore previous uninstall integration: error.<name>"
void warnIntegrationRestoreFailed(Error error) noexcept;

}  // namespace hm
