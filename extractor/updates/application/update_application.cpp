#include "extractor/updates/application/update_application.h"

#include <new>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/prepare_lock.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "extractor/updates/application/apply_update_mode.h"
#include "extractor/updates/application/interrupted_update_recovery.h"
#include "extractor/updates/application/update_finish.h"
#include "extractor/updates/application/update_plan_check.h"

namespace hm {
namespace {

// Does the plan name this install's own "app" folder (of a well-formed plan, a channel root
// directly in its identifier folder), whatever the rest of the plan says?
Status checkPlanNamesManagedApp(FileSystem& fs, const UpdatePlan& plan) {
  if ((plan.schema_version != kFullArchivePlanSchema &&
       plan.schema_version != kPreparedStagePlanSchema) ||
      !isTransactionId(plan.transaction_id) || plan.platform != "win" || plan.arch != "x64" ||
      plan.parent_pid == 0) {
    return fail(Error::InvalidUpdatePlan);
  }
  HM_TRY_ASSIGN(auto identifierFolder, resolvePlanIdentifierFolder(plan.identifier, plan.channel));
  HM_TRY(requireCanonicalAbsolutePath(plan.channel_root));
  auto rootParent = pathParent(plan.channel_root);
  if (!rootParent) return fail(Error::InvalidUpdatePath);
  auto rootParentStat = fs.statAt(FileHandle{}, *rootParent);
  if (!rootParentStat || !pathsEqualResolved(*rootParent, identifierFolder)) {
    return fail(Error::InvalidUpdatePath);
  }
  {
    HM_TRY_ASSIGN(auto paths, resolveManagedPaths(plan.channel_root, plan.identifier, plan.channel, fs));
    bool isManagedApp = pathsEqualResolved(plan.app_bundle_path, paths.app_dir);
    freeManagedPaths(paths);
    if (!isManagedApp) return fail(Error::InvalidUpdatePath);
  }
  return {};
}

// The reduced check of a refused plan: does it at least name this install's own "app"
// folder, so that starting its launcher again starts the installed version and nothing else?
Status checkRelaunchTarget(FileSystem& fs, const UpdatePlan& plan) {
  HM_TRY(checkPlanNamesManagedApp(fs, plan));
  HM_TRY(requireCanonicalAbsolutePath(plan.app_bundle_path));
  HM_TRY(requireDirectory(plan.app_bundle_path, fs));
  HM_TRY_ASSIGN(auto names, readInstalledVersionNames(fs, plan.app_bundle_path, plan.identifier, plan.channel));
  bool leafMatches = channelRootNameMatches(pathLeaf(plan.channel_root), plan.channel, names.name);
  freeInstalledVersionNames(names);
  if (!leafMatches) return fail(Error::InvalidUpdatePath);
  auto appParent = pathParent(plan.app_bundle_path);
  if (!appParent) return fail(Error::InvalidUpdatePath);
  auto appParentStat = fs.statAt(FileHandle{}, *appParent);
  if (!appParentStat) return fail(Error::InvalidUpdatePath);
  return requireDirectChild(*appParent, plan.app_bundle_path, ExpectedKind::directory, fs);
}

// Runs `body` holding the install mutex and then the prepare lock of `channelRoot`, and
// releases them in this order: the lock file, the folder, then the mutex.
template <class Body>
Status withInstallLocks(FileSystem& fs, const std::string& channelRoot, Body&& body) {
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(channelRoot, kWaitForever));
  HM_TRY_ASSIGN(auto root, openDirectoryOwned(fs, FileHandle{}, channelRoot));
  HM_TRY_ASSIGN(auto lock, acquirePrepareLock(fs, root.get()));
  Status outcome = body();
  lock.reset();
  root.reset();
  mutex.release();
  return outcome;
}

// Before a plan naming this install is validated: repairs what an interrupted run left, so
// that the plan is judged against the installed version. Only the genuine helper copy
// calls it, under the install's locks; a plan for another place, or locks that cannot be
// had, leave everything as it is.
void recoverInterruptedRun(const Machine& machine, const UpdatePlan& plan) noexcept {
  try {
    if (!checkPlanNamesManagedApp(machine.fs, plan)) return;
    (void)withInstallLocks(machine.fs, plan.channel_root, [&]() -> Status {
      if (auto recovered = recoverInterruptedUpdate(plan.app_bundle_path, plan.identifier,
                                                      plan.channel, machine);
          !recovered) {
        writeErrorDiagnostic("Warning: Could not recover from an interrupted update: ",
                             recovered.error());
      }
      return {};
    });
  } catch (...) {
  }
}

// What a plan that validation refused comes to, for the genuine helper: a result and the
// plan's deletion only where their paths were proved, the installed version started again
// only when the plan at least names it.
UpdateOutcome refusedPlanOutcome(FileSystem& fs, const UpdatePlan& plan, Error invalid,
                                 const PlanPathTrust& trust,
                                 std::string helper) {
  UpdateOutcome outcome;
  outcome.error = invalid;
  outcome.publish = trust.result_file_trusted;
  outcome.publishFailureLine = "ERROR: Could not publish update validation failure result: ";
  outcome.deletePlan = trust.plan_file_trusted;
  outcome.planRemovalFailureLine = "Warning: Could not remove rejected update plan: ";
  outcome.helper = std::move(helper);
  if (auto target = checkRelaunchTarget(fs, plan); !target) {
    writeErrorDiagnostic("Warning: Refusing to relaunch an unvalidated update target: ",
                         target.error());
    outcome.relaunch = false;
  }
  return outcome;
}

// Under the install's locks: the helper is proved again, then the plan is executed.
UpdateOutcome applyValidatedPlan(const Machine& machine, const UpdatePlan& plan,
                                 const UpdatePlanCheck& check) {
  UpdateOutcome outcome;
  auto helper = verifyUpdateHelperPath(machine, plan.transaction_id);
  if (!helper) {
    // Told in the result, but this copy is not the one that may delete itself.
    outcome.error = helper.error();
    return outcome;
  }
  outcome.helper = std::move(*helper);
  UpdateProgress progress;
  auto previous = executeUpdatePlan(machine, plan, check.display_name, check.install_root_name, progress);
  outcome.parentExited = progress.parent_exited;
  if (!previous) {
    outcome.error = previous.error();
    outcome.phase = progress.phase;
    outcome.publishFailureLine = "ERROR: Could not publish update failure result: ";
    return outcome;
  }
  outcome.phase = UpdatePhase::complete;
  outcome.publishFailureLine = "Warning: Will retry update result publication after cleanup: ";
  outcome.previousFolder = std::move(*previous);
  return outcome;
}

// The mode, phase by phase.
Status runApplyUpdateUnguarded(const Machine& machine, const ApplyUpdateCommand& command) {
  FileSystem& fs = machine.fs;
  // Reading: an unreadable plan ends the mode with nothing touched.
  HM_TRY_ASSIGN(auto plan, readUpdatePlan(command.planPath, fs));

  // Proving the copy: no other copy started with this plan changes anything before the
  // plan is proven, nor acts on a refused one.
  auto helper = verifyUpdateHelperPath(machine, plan.transaction_id);

  // Recovering what an interrupted run left, so that the plan is judged against the
  // installed version.
  if (helper) recoverInterruptedRun(machine, plan);

  // Validating.
  PlanPathTrust trust;
  auto check = validateUpdatePlan(machine, command.planPath, plan, trust);
  if (!check) {
    if (!helper) return fail(check.error());
    return finishUpdateAttempt(machine, plan, command.planPath,
                               refusedPlanOutcome(fs, plan, check.error(), trust, std::move(*helper)));
  }

  // Applying and finishing, under the locks.
  return withInstallLocks(fs, plan.channel_root, [&] {
    return finishUpdateAttempt(machine, plan, command.planPath,
                               applyValidatedPlan(machine, plan, *check));
  });
}

}  // namespace

Result<std::string> verifyUpdateHelperPathFor(std::string_view programPath,
                                              std::string_view transactionId, FileSystem& fs) {
  std::string path(programPath);
  if (!isTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  if (pathLeaf(path) != formatUpdateHelperName(transactionId)) return fail(Error::InvalidUpdateHelper);
  auto st = fs.statAt(FileHandle{}, path);
  if (!st || st->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  HM_TRY(requireFileInTempDir(path, fs));
  return path;
}

Result<std::string> verifyUpdateHelperPath(const Machine& machine, std::string_view transactionId) {
  try {
    HM_TRY_ASSIGN(auto own, machine.paths.ownExecutablePath());
    return verifyUpdateHelperPathFor(own, transactionId, machine.fs);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status runApplyUpdate(const Machine& machine, const ApplyUpdateCommand& command, const Environment&) {
  try {
    return runApplyUpdateUnguarded(machine, command);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
