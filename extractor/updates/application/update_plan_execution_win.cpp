#include "extractor/updates/application/update_plan_execution.h"

#include <windows.h>

#include <new>
#include <optional>
#include <vector>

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
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/windows_integration/windows_integration.h"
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

void reportRollbackFailure(std::string_view after, Error restoreError) noexcept {
  writeErrorDiagnostic(after, restoreError);
}

// From the swap on: the new bundle in place of "app", integrated and started, or the
// installed version back in place.
Result<std::string> swapIntegrateAndLaunch(const Machine& machine, const UpdatePlan& plan, FolderSwap& swap,
                                           UndoableSteps& steps, std::string_view stagedName,
                                           std::string_view displayName,
                                           std::string_view installRootName,
                                           UpdateProgress& progress) {
  const std::string& app = plan.app_bundle_path;
  if (auto swapped = swap.run(steps); !swapped) {
    if (auto undo = steps.undoAll()) {
      reportRollbackFailure("ERROR: Update rollback failed after swap error: ", undo->error);
      return fail(Error::UpdateRollbackFailed);
    }
    return fail(swapped.error());
  }

  // Puts the previous version back after `cause`. It is registered under its own name (the
  // plan check's, from the uninstall manifest or the installed bundle), never under the
  // name of the version that failed, whose name may be what made integration fail.
  auto rollBack = [&](std::string_view failureLine, Error cause) -> Result<std::string> {
    if (auto undo = steps.undoAll()) {
      reportRollbackFailure(failureLine, undo->error);
      return fail(Error::UpdateRollbackFailed);
    }
    if (auto again = runWindowsIntegrationForUpdate(machine, app, displayName, plan, {}, installRootName);
        !again) {
      warnIntegrationRestoreFailed(again.error());
    }
    return fail(cause);
  };

  progress.phase = UpdatePhase::integrating;
  if (auto integrated = runWindowsIntegration(
          machine, app, integrationRequest(plan, stagedName, plan.hash, installRootName));
      !integrated) {
    return rollBack("ERROR: Update rollback failed after integration error: ", integrated.error());
  }

  progress.phase = UpdatePhase::launching;
  if (auto started = startAppLauncher(machine, app); !started) {
    return rollBack("ERROR: Update rollback failed after launch error: ", started.error());
  }
  steps.commit();
  return formatPreviousName(app);
}

// Everything after the stage exists; every failure here removes the stage.
Result<std::string> executeWithStage(const Machine& machine, const UpdatePlan& plan,
                                     std::string_view appParent, std::string_view stage,
                                     std::string_view displayName, std::string_view installRootName,
                                     UpdateProgress& progress) {
  FileSystem& fs = machine.fs;
  const std::string& app = plan.app_bundle_path;
  std::string previous = formatPreviousName(app);

  progress.phase = UpdatePhase::extracting;
  if (plan.schema_version == kFullArchivePlanSchema) {
    HM_TRY(extractRetainedTar(plan.retained_tar_path, stage, fs));
  }
  HM_TRY_ASSIGN(auto stageRoot, findStageRoot(fs, stage));
  if (plan.schema_version == kPreparedStagePlanSchema) {
    HM_TRY(verifyPreparedStage(fs, plan, stageRoot));
  }

  progress.phase = UpdatePhase::validating_payload;
  HM_TRY_ASSIGN(auto parent, openDirectoryOwned(fs, FileHandle{}, appParent));
  std::string stagedName;
  {
    HM_TRY_ASSIGN(auto stageDir, openDirectoryOwned(fs, parent.get(), pathLeaf(stage)));
    const PlannedBuild planned{plan.identifier, plan.channel, plan.version, plan.hash};
    HM_TRY_ASSIGN(stagedName, checkStagedBuild(fs, stageDir.get(), pathLeaf(stageRoot), planned));
  }

  progress.phase = UpdatePhase::waiting_for_parent;
  HM_TRY(waitForParentProcessExit(plan.parent_pid));
  progress.parent_exited = true;

  progress.phase = UpdatePhase::swapping;
  // What the swap sets aside goes into "<app>.update-<id>" (for a full archive, the stage
  // itself), which this run removes at its end and the recovery of a later run by its name;
  // never into a prepared stage, which a later preparation verifies. A version that has
  // to leave "app" during a restore goes back where it came from.
  FolderSwap swap(fs, machine.pause, parent.get(),
                  {std::string(pathLeaf(app)), std::string(pathLeaf(previous)),
                   std::string(pathLeaf(stage)), std::string(pathLeaf(stageRoot)),
                   updateStageName(pathLeaf(app), plan.transaction_id)});
  HM_TRY_ASSIGN(bool appExists, entryExists(fs, parent.get(), pathLeaf(app)));
  auto previousStat = fs.statAt(parent.get(), pathLeaf(previous));
  if (!previousStat && previousStat.error() != Error::FileNotFound) {
    return fail(previousStat.error());
  }
  const bool previousExists = previousStat.has_value();
  if (!appExists && !previousExists) return fail(Error::UpdateTargetMissing);
  if (previousExists && previousStat->kind != FileKind::directory) {
    return fail(Error::InvalidUpdatePath);
  }
  // The installed version is the intact one of "app" and "<app>.previous" (an earlier
  // attempt may have moved it aside and stopped); the other copy is stale. When neither is
  // intact nothing is lost by replacing them: the staged build was verified whole.
  HM_TRY(swap.keepIntactCopy(InstalledVersionRule{plan.identifier, plan.channel}));
  UndoableSteps steps;
  try {
    return swapIntegrateAndLaunch(machine, plan, swap, steps, stagedName, displayName, installRootName,
                                  progress);
  } catch (const std::bad_alloc&) {
    // Whatever step ran out of memory, the installed version goes back in place.
    if (auto undo = steps.undoAll()) {
      reportRollbackFailure("ERROR: Update rollback failed after swap error: ", undo->error);
      return fail(Error::UpdateRollbackFailed);
    }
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

Status waitForParentProcessExit(std::uint32_t pid, std::uint32_t timeoutMs) {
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

Result<std::string> executeUpdatePlan(const Machine& machine, const UpdatePlan& plan,
                                      std::string_view displayName,
                                      std::string_view installRootName,
                                      UpdateProgress& progress) {
  try {
    FileSystem& fs = machine.fs;
    const std::string& app = plan.app_bundle_path;
    auto parentView = pathParent(app);
    if (!parentView) return fail(Error::InvalidUpdatePath);
    std::string appParent(*parentView);
    auto parentStat = fs.statAt(FileHandle{}, appParent);
    if (!parentStat || parentStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    HM_TRY(requireCanonicalAbsolutePath(appParent));
    HM_TRY(requireDirectChild(appParent, app, ExpectedKind::directory, fs));

    std::string stage;
    if (plan.schema_version == kPreparedStagePlanSchema) {
      if (!plan.staging_path) return fail(Error::InvalidUpdatePlan);
      stage = *plan.staging_path;
    } else if (plan.schema_version == kFullArchivePlanSchema) {
      stage = updateStageName(app, plan.transaction_id);
      auto existing = fs.statAt(FileHandle{}, stage);
      if (existing) {
        if (existing->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
        HM_TRY(removeTree(fs, FileHandle{}, stage));
      } else if (existing.error() != Error::FileNotFound && existing.error() != Error::NotDir) {
        return fail(existing.error());
      }
      HM_TRY(fs.makeDirectory(FileHandle{}, stage));
    } else {
      return fail(Error::InvalidUpdatePlan);
    }

    auto result = executeWithStage(machine, plan, appParent, stage, displayName, installRootName,
                                   progress);
    if (plan.schema_version == kPreparedStagePlanSchema) {
      // What describes the prepared stage goes before it.
      removePlanPreparedStage(plan, result.has_value(), fs);
      // Beside a prepared stage, the swap set stale copies aside in a folder of their own.
      deleteTreeIfDirectory(updateStageName(app, plan.transaction_id), fs);
    } else {
      deleteTreeIfDirectory(stage, fs);
    }
    return result;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void deleteTreeIfDirectory(std::string_view path, FileSystem& fs) noexcept {
  try {
    auto st = fs.statAt(FileHandle{}, path);
    if (st && st->kind == FileKind::directory) (void)removeTree(fs, FileHandle{}, path);
  } catch (...) {
  }
}

Result<std::string> buildLauncherPath(std::string_view bundle) {
  try {
    return joinPath({bundle, "bin", "launcher.exe"});
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status startAppLauncher(const Machine& machine, std::string_view bundle) {
  try {
    HM_TRY_ASSIGN(auto launcher, buildLauncherPath(bundle));
    auto folder = pathParent(launcher);
    if (!folder) return fail(Error::InvalidUpdatePath);
    std::vector<std::string> arguments{launcher};
    // Labelled, so that a failed start writes its step and Win32 code.
    return machine.tools.startDetached(arguments, std::string(*folder), "start-application-launcher");
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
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
