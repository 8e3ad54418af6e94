#include "extractor/updates/application/update_plan_execution.h"

#include <array>
#include <new>
#include <optional>
#include <string>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/sha256.h"
#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/integration/shell/app_launcher.h"
#include "extractor/integration/windows_integration/windows_integration.h"
#include "extractor/updates/application/parent_process_wait.h"
#include "extractor/updates/application/prepared_stage_cleanup.h"
#include "extractor/updates/application/retained_tar_extraction.h"

namespace hm {
namespace {

// The single folder inside the stage; anything else is an archive of the wrong shape.
Result<std::string> findStageRoot(FileSystem& fs, std::string_view stage) {
  HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, FileHandle{}, stage, {.listing = true}));
  std::optional<DirEntry> only;
  HM_TRY(forEachDirectoryEntry(fs, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
    if (only) return fail(Error::InvalidUpdateArchive);
    only = entry;
    return true;
  }));
  if (!only || only->kind != FileKind::directory) return fail(Error::InvalidUpdateArchive);
  return joinPath(stage, only->name);
}

Status verifyPreparedStage(FileSystem& fs, const UpdatePlan& plan, std::string_view stageRoot) {
  if (!plan.recipe_path || !plan.recipe_sha256) return fail(Error::InvalidUpdatePlan);
  // Another kind of entry than a regular file at the recipe's path is a path the plan may
  // not name.
  HM_TRY_ASSIGN(auto bytes, readRegularFile(fs, FileHandle{}, *plan.recipe_path,
                               {.maxBytes = kRecipeDocumentCap,
                                .folder = Error::InvalidUpdatePath,
                                .notRegularFile = Error::InvalidUpdatePath}));
  HM_TRY_ASSIGN(auto digest, sha256Hex(bytes));
  if (digest != *plan.recipe_sha256) return fail(Error::UpdateRecipeHashMismatch);
  HM_TRY_ASSIGN(auto recipe, parseRecipe(bytes));
  if (recipe.recipe.root != pathLeaf(stageRoot)) return fail(Error::InvalidUpdateIdentity);
  HM_TRY_ASSIGN(auto root, openDirectoryOwned(fs, FileHandle{}, stageRoot));
  return verifyStagedTree(fs, recipe.recipe, root.get());
}

::hm::BundleIdentity integrationRequest(const UpdatePlan& plan, std::string_view name,
                                        std::string_view hash, std::string_view installRootName) {
  ::hm::BundleIdentity request;
  request.identifier = plan.identifier;
  request.name = std::string(name);
  request.channel = plan.channel;
  if (!hash.empty()) request.hash = std::string(hash);
  request.install_root_name = std::string(installRootName);
  return request;
}

// The steps of an execution, in their order, each with the phase it runs in. The phase an
// execution reports is that of the step its list began last; "validating" before the first.
constexpr std::string_view kStageBuildStep = "stage the build";
constexpr std::string_view kCheckStagedBuildStep = "check the staged build";
constexpr std::string_view kWaitForParentStep = "wait for the parent";
constexpr std::string_view kKeepIntactCopyStep = "keep the intact copy";
constexpr std::string_view kIntegrateStep = "integrate the new version";
constexpr std::string_view kStartLauncherStep = "start the new version";

struct PhasedStep {
  std::string_view step;
  UpdatePhase phase;
};

constexpr std::array kExecutionSteps{
    PhasedStep{kStageBuildStep, UpdatePhase::extracting},
    PhasedStep{kCheckStagedBuildStep, UpdatePhase::validating_payload},
    PhasedStep{kWaitForParentStep, UpdatePhase::waiting_for_parent},
    PhasedStep{kKeepIntactCopyStep, UpdatePhase::swapping},
    PhasedStep{kClearStalePreviousStep, UpdatePhase::swapping},
    PhasedStep{kSetTargetAsideStep, UpdatePhase::swapping},
    PhasedStep{kMoveIncomingInStep, UpdatePhase::swapping},
    PhasedStep{kIntegrateStep, UpdatePhase::integrating},
    PhasedStep{kStartLauncherStep, UpdatePhase::launching},
};

UpdatePhase phaseOfStep(std::string_view step) noexcept {
  for (const PhasedStep& phased : kExecutionSteps) {
    if (phased.step == step) return phased.phase;
  }
  return UpdatePhase::validating;
}

UpdateProgress progressAfter(const UndoableSteps& steps) noexcept {
  UpdateProgress progress;
  progress.phase = phaseOfStep(steps.lastStep());
  // The parent was seen to exit just before the swap began.
  progress.parent_exited = progress.phase == UpdatePhase::swapping ||
                           progress.phase == UpdatePhase::integrating ||
                           progress.phase == UpdatePhase::launching;
  return progress;
}

// What a failed undo is written after, by the phase that failed.
std::string_view rollbackFailureLine(UpdatePhase failed) noexcept {
  switch (failed) {
    case UpdatePhase::integrating: return "ERROR: Update rollback failed after integration error: ";
    case UpdatePhase::launching: return "ERROR: Update rollback failed after launch error: ";
    default: return "ERROR: Update rollback failed after swap error: ";
  }
}

// After `cause`, every applied step is undone, last first: the installed version back in
// "app", then registered again. An undo that fails is written after `failureLine`, and the
// execution fails with `UpdateRollbackFailed`.
std::unexpected<Error> undoAfter(UndoableSteps& steps, std::string_view failureLine, Error cause) {
  if (auto undo = steps.undoAll()) {
    writeErrorDiagnostic(failureLine, undo->error);
    return fail(Error::UpdateRollbackFailed);
  }
  return fail(cause);
}

// An execution once its stage exists, as the steps of one undo list: the build staged and
// checked, the parent waited for, the intact copy kept, the swap, the integration of the
// new version and the start of its launcher.
class StagedExecution {
 public:
  StagedExecution(const Machine& machine, const UpdatePlan& plan, std::string_view appParent,
                  std::string_view stage, std::string_view displayName, std::string_view installRootName)
      : machine_(machine),
        fs_(machine.fs),
        plan_(plan),
        app_(plan.app_bundle_path),
        appParent_(appParent),
        stage_(stage),
        displayName_(displayName),
        installRootName_(installRootName) {}

  // On success the path of "<app>.previous"; on a failure the applied steps are undone.
  Result<std::string> run(UndoableSteps& steps) {
    try {
      if (Status ran = runSteps(steps); !ran) {
        return undoAfter(steps, rollbackFailureLine(phaseOfStep(steps.lastStep())), ran.error());
      }
      steps.commit();
      return formatPreviousName(app_);
    } catch (const std::bad_alloc&) {
      // Whatever step ran out of memory, the installed version goes back in place.
      return undoAfter(steps, rollbackFailureLine(UpdatePhase::swapping), Error::OutOfMemory);
    }
  }

 private:
  Status runSteps(UndoableSteps& steps) {
    HM_TRY(steps.run(kStageBuildStep, [this] { return stageBuild(); }));
    HM_TRY(steps.run(kCheckStagedBuildStep, [this] { return checkBuild(); }));
    HM_TRY(steps.run(kWaitForParentStep, [this] { return waitForParentProcessExit(plan_.parent_pid); }));
    HM_TRY(steps.run(kKeepIntactCopyStep, [this] { return keepIntactCopy(); }));
    HM_TRY(swap_->run(steps));
    HM_TRY(steps.runUndoneAfterTheRest(kIntegrateStep, [this] { return integrateNewVersion(); },
                                       [this] { return registerKeptVersion(); }));
    return steps.run(kStartLauncherStep, [this] {
      return withoutStep(startAppLauncher(machine_, app_, LauncherFolder::bundleBin));
    });
  }

  // The stage holds the new build: unpacked from the retained tar, or prepared earlier and
  // verified against its recipe.
  Status stageBuild() {
    if (plan_.schema_version == kFullArchivePlanSchema) {
      HM_TRY(extractRetainedTar(plan_.retained_tar_path, stage_, fs_));
    }
    HM_TRY_ASSIGN(stageRoot_, findStageRoot(fs_, stage_));
    if (plan_.schema_version == kPreparedStagePlanSchema) {
      HM_TRY(verifyPreparedStage(fs_, plan_, stageRoot_));
    }
    return {};
  }

  // The staged bundle is the planned build, in the layout launching and integrating need.
  Status checkBuild() {
    HM_TRY_ASSIGN(parent_, openDirectoryOwned(fs_, FileHandle{}, appParent_));
    HM_TRY_ASSIGN(auto stageDir, openDirectoryOwned(fs_, parent_.get(), pathLeaf(stage_)));
    const PlannedBuild planned{plan_.identifier, plan_.channel, plan_.version, plan_.hash};
    HM_TRY_ASSIGN(stagedName_, checkStagedBuild(fs_, stageDir.get(), pathLeaf(stageRoot_), planned));
    return {};
  }

  // Once the application has exited, the installed version is the intact one of "app" and
  // "<app>.previous" (an earlier attempt may have moved it aside and stopped); the other
  // copy is stale. When neither is intact nothing is lost by replacing them: the staged
  // build was verified whole.
  Status keepIntactCopy() {
    const std::string previous = formatPreviousName(app_);
    // What the swap sets aside goes into "<app>.update-<id>" (for a full archive, the stage
    // itself), which this run removes at its end and the recovery of a later run by its
    // name; never into a prepared stage, which a later preparation verifies. A version that
    // has to leave "app" during a restore goes back where it came from.
    swap_.emplace(fs_, machine_.pause, parent_.get(),
                  FolderSwapNames{std::string(pathLeaf(app_)), std::string(pathLeaf(previous)),
                                  std::string(pathLeaf(stage_)), std::string(pathLeaf(stageRoot_)),
                                  updateStageName(pathLeaf(app_), plan_.transaction_id)});
    HM_TRY_ASSIGN(bool appExists, entryExists(fs_, parent_.get(), pathLeaf(app_)));
    auto previousStat = fs_.statAt(parent_.get(), pathLeaf(previous));
    if (!previousStat && previousStat.error() != Error::FileNotFound) return fail(previousStat.error());
    const bool previousExists = previousStat.has_value();
    if (!appExists && !previousExists) return fail(Error::UpdateTargetMissing);
    if (previousExists && previousStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    HM_TRY(swap_->keepIntactCopy(InstalledVersionRule{plan_.identifier, plan_.channel}));
    return {};
  }

  Status integrateNewVersion() {
    return runWindowsIntegration(machine_, app_,
                                 integrationRequest(plan_, stagedName_, plan_.hash, installRootName_));
  }

  // The undo of the integration, once the swap's undo has put the installed version back:
  // it is registered again under its own name (the plan check's, from the uninstall
  // manifest or the installed bundle), never under the name of the version that failed,
  // whose name may be what made integration fail. A failure only warns: the installed
  // version is back in place whatever its registration says.
  Status registerKeptVersion() {
    if (auto again = runWindowsIntegrationForUpdate(machine_, app_, displayName_, plan_, {}, installRootName_);
        !again) {
      warnIntegrationRestoreFailed(again.error());
    }
    return {};
  }

  const Machine& machine_;
  FileSystem& fs_;
  const UpdatePlan& plan_;
  const std::string& app_;
  std::string_view appParent_;
  std::string_view stage_;
  std::string_view displayName_;
  std::string_view installRootName_;
  std::string stageRoot_;
  UniqueFileHandle parent_;
  std::string stagedName_;
  std::optional<FolderSwap> swap_;
};

// The folder that holds "app", where the plan must name it: "app" a folder directly in it.
Result<std::string> checkedAppParent(FileSystem& fs, const std::string& app) {
  auto parentView = pathParent(app);
  if (!parentView) return fail(Error::InvalidUpdatePath);
  std::string appParent(*parentView);
  auto parentStat = fs.statAt(FileHandle{}, appParent);
  if (!parentStat || parentStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  HM_TRY(requireCanonicalAbsolutePath(appParent));
  HM_TRY(requireDirectChild(appParent, app, ExpectedKind::directory, fs));
  return appParent;
}

// The folder the new build is staged in: the prepared stage, or for a full archive
// "<app>.update-<id>", made afresh (one left by an earlier attempt goes first).
Result<std::string> makeStage(FileSystem& fs, const UpdatePlan& plan) {
  if (plan.schema_version == kPreparedStagePlanSchema) {
    if (!plan.staging_path) return fail(Error::InvalidUpdatePlan);
    return *plan.staging_path;
  }
  if (plan.schema_version != kFullArchivePlanSchema) return fail(Error::InvalidUpdatePlan);
  std::string stage = updateStageName(plan.app_bundle_path, plan.transaction_id);
  auto existing = fs.statAt(FileHandle{}, stage);
  if (existing) {
    if (existing->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    HM_TRY(removeTree(fs, FileHandle{}, stage));
  } else if (existing.error() != Error::FileNotFound && existing.error() != Error::NotDir) {
    return fail(existing.error());
  }
  HM_TRY(fs.makeDirectory(FileHandle{}, stage));
  return stage;
}

// The stage goes whatever the outcome; what describes a prepared stage goes before it.
void removeStage(FileSystem& fs, const UpdatePlan& plan, std::string_view stage, bool applied) {
  if (plan.schema_version == kPreparedStagePlanSchema) {
    removePlanPreparedStage(plan, applied, fs);
    // Beside a prepared stage, the swap set stale copies aside in a folder of their own.
    deleteTreeIfDirectory(updateStageName(plan.app_bundle_path, plan.transaction_id), fs);
  } else {
    deleteTreeIfDirectory(stage, fs);
  }
}

Result<std::string> executeWithSteps(const Machine& machine, const UpdatePlan& plan,
                                     std::string_view displayName, std::string_view installRootName,
                                     UndoableSteps& steps) {
  try {
    HM_TRY_ASSIGN(auto appParent, checkedAppParent(machine.fs, plan.app_bundle_path));
    HM_TRY_ASSIGN(auto stage, makeStage(machine.fs, plan));
    auto result = StagedExecution(machine, plan, appParent, stage, displayName, installRootName).run(steps);
    removeStage(machine.fs, plan, stage, result.has_value());
    return result;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

std::string updateStageName(std::string_view app, std::string_view transactionId) {
  std::string name(app);
  name.append(".update-").append(transactionId);
  return name;
}

std::string_view updatePhaseTag(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::validating: return "validating";
    case UpdatePhase::waiting_for_parent: return "waiting_for_parent";
    case UpdatePhase::extracting: return "extracting";
    case UpdatePhase::validating_payload: return "validating_payload";
    case UpdatePhase::swapping: return "swapping";
    case UpdatePhase::integrating: return "integrating";
    case UpdatePhase::launching: return "launching";
    case UpdatePhase::complete: return "complete";
  }
  return "validating";
}

Result<std::string> executeUpdatePlan(const Machine& machine, const UpdatePlan& plan,
                                      std::string_view displayName,
                                      std::string_view installRootName,
                                      UpdateProgress& progress) {
  UndoableSteps steps;
  auto result = executeWithSteps(machine, plan, displayName, installRootName, steps);
  progress = progressAfter(steps);
  return result;
}

void deleteTreeIfDirectory(std::string_view path, FileSystem& fs) noexcept {
  try {
    auto st = fs.statAt(FileHandle{}, path);
    if (st && st->kind == FileKind::directory) (void)removeTree(fs, FileHandle{}, path);
  } catch (...) {
  }
}

Status runWindowsIntegrationForUpdate(const Machine& machine, std::string_view bundle,
                                      std::string_view name,
                                      const UpdatePlan& plan, std::string_view hash,
                                      std::string_view installRootName) {
  try {
    return runWindowsIntegration(machine, bundle, integrationRequest(plan, name, hash, installRootName));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void warnIntegrationRestoreFailed(Error error) noexcept {
  writeErrorDiagnostic("Warning: Could not restore previous uninstall integration: ", error);
}

}  // namespace hm
