// The one finishing path of an update attempt and the clean-up operations it runs.

#include "extractor/updates/application/update_finish.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/tree_removal.h"
#include "extractor/integration/shell/app_launcher.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/cleanup_script.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/application/parent_process_wait.h"
#include "extractor/updates/application/prepared_stage_cleanup.h"
#include "extractor/updates/application/update_result.h"

namespace hm {
namespace {

constexpr std::string_view kSuccessMessage = "Update applied successfully.";

// `text` begins with a transaction id followed by `suffix`, and nothing else.
bool isTransactionIdThen(std::string_view text, std::string_view suffix) noexcept {
  return text.size() == 32 + suffix.size() && isTransactionId(text.substr(0, 32)) &&
         text.substr(32) == suffix;
}

// The folder holding the plan's payload and the payload's own file name.
struct PayloadFolder {
  std::string folder;
  std::string fileName;
};

Result<PayloadFolder> payloadFolderOf(const UpdatePlan& plan) {
  HM_TRY_ASSIGN(auto payload, selectPlanPayloadPath(plan));
  auto parent = pathParent(payload);
  if (!parent) return fail(Error::InvalidUpdatePath);
  return PayloadFolder{std::string(*parent), std::string(pathLeaf(payload))};
}

// The regular files and the other entries of a folder, listed before anything is deleted.
struct FolderNames {
  std::vector<std::string> files;
  std::vector<std::string> others;
};

Result<FolderNames> listFolderNames(FileSystem& fs, std::string_view folderPath) {
  HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, FileHandle{}, folderPath, {.listing = true}));
  FolderNames names;
  HM_TRY(forEachDirectoryEntry(fs, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
    (entry.kind == FileKind::file ? names.files : names.others).push_back(entry.name);
    return true;
  }));
  return names;
}

}  // namespace

Status cleanStaleCommittedState(const UpdatePlan& plan, FileSystem& fs) {
  HM_TRY_ASSIGN(auto payload, payloadFolderOf(plan));
  HM_TRY_ASSIGN(auto names, listFolderNames(fs, payload.folder));
  // A stale prepared-update document takes the stage it describes along, once it is gone
  // itself: the stage is of no use without it.
  std::optional<std::string> describedStage;
  if (std::ranges::find(names.files, kPreparedUpdateFileName) != names.files.end()) {
    describedStage = describedPreparedStage(fs, payload.folder, plan.app_bundle_path, plan.identifier,
                                            plan.channel);
  }
  for (const std::string& name : names.files) {
    if (name == payload.fileName || !isStaleCommittedStateName(name)) continue;
    if (auto removed = fs.remove(FileHandle{}, joinPath(payload.folder, name)); !removed) {
      writeErrorDiagnostic("Warning: Could not remove stale update state " + name + ": ",
                           removed.error());
    }
  }
  for (const std::string& name : names.others) {
    if (name == payload.fileName || !isStaleCommittedStateName(name)) continue;
    writeDiagnosticLine("Warning: Refusing to remove non-file update state: " + name);
  }
  if (describedStage) {
    auto document = fs.statAt(FileHandle{}, joinPath(payload.folder, kPreparedUpdateFileName));
    if (!document && document.error() == Error::FileNotFound) deleteTreeIfDirectory(*describedStage, fs);
  }
  return {};
}

Status removePreviousFolder(std::string_view previous, FileSystem& fs) {
  auto st = fs.statAt(FileHandle{}, previous);
  if (!st) {
    if (st.error() == Error::FileNotFound || st.error() == Error::NotDir) return {};
    return fail(st.error());
  }
  if (st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  return removeTreeOnThreads(fs, FileHandle{}, previous);
}

bool isPreparedUpdateStateName(std::string_view name) noexcept {
  if (name == kPreparedUpdateFileName) return true;
  if (!name.starts_with(kPreparedUpdateFileName)) return false;
  std::string_view rest = name.substr(kPreparedUpdateFileName.size());
  if (rest == ".previous") return true;
  return rest.starts_with(".") && rest.ends_with(".partial") && rest.size() >= 9;
}

bool isFailedPayloadName(std::string_view name, std::string_view hash) noexcept {
  if (hash.empty()) return false;
  if (name.starts_with(hash)) {
    std::string_view rest = name.substr(hash.size());
    if (rest == ".tar" || rest == ".recipe.json" || rest == ".tar.previous") return true;
    if (rest.starts_with(".tar.") && isTransactionIdThen(rest.substr(5), ".partial")) return true;
  }
  if (name.starts_with(".") && name.substr(1).starts_with(hash) &&
      name.substr(1 + hash.size()).starts_with(".")) {
    std::string_view rest = name.substr(2 + hash.size());
    if (isTransactionIdThen(rest, ".tar.zst") || isTransactionIdThen(rest, ".tar.zst.partial")) {
      return true;
    }
  }
  return false;
}

bool isStaleCommittedStateName(std::string_view name) noexcept {
  if (name == kPreparedUpdateFileName) return true;
  if (name.size() >= 33 && name.starts_with(".hollowmere-prepared-update.json.")) return true;
  for (std::string_view suffix : {".tar", ".recipe.json", ".tar.previous", ".tar.zst", ".partial"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

Status invalidateFailedUpdatePayload(const UpdatePlan& plan, UpdatePhase phase, FileSystem& fs) {
  // A prepared stage is removed with every failure from "extracting" on; its recipe and
  // document would only make the next preparation look for it.
  const bool stageRemoved =
      plan.schema_version == kPreparedStagePlanSchema && phase != UpdatePhase::validating;
  if (phase != UpdatePhase::extracting && phase != UpdatePhase::validating_payload &&
      !stageRemoved) {
    return {};
  }
  try {
    HM_TRY_ASSIGN(auto payload, payloadFolderOf(plan));
    auto folderStat = fs.statAt(FileHandle{}, payload.folder);
    if (!folderStat || folderStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    HM_TRY_ASSIGN(auto names, listFolderNames(fs, payload.folder));
    for (const std::string& name : names.files) {
      bool failedState = isFailedPayloadName(name, plan.hash);
      if (!failedState && isPreparedUpdateStateName(name)) {
        failedState = preparedUpdateMatchesPlan(payload.folder, name, plan, fs);
      }
      if (!failedState) continue;
      if (auto removed = fs.remove(FileHandle{}, joinPath(payload.folder, name)); !removed) {
        writeErrorDiagnostic("Warning: Could not invalidate failed update state " + name + ": ",
                             removed.error());
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void relaunchPreviousApp(const Machine& machine, const UpdatePlan& plan, UpdatePhase phase,
                         bool parentExited,
                         Error error) noexcept {
  if (phase == UpdatePhase::complete || error == Error::UpdateRollbackFailed) return;
  if (!parentExited) {
    // Once the parent was being waited for, a running parent means the old version is
    // still up (or its state is unknown): starting another copy is not safe.
    if (phase == UpdatePhase::waiting_for_parent || phase == UpdatePhase::swapping ||
        phase == UpdatePhase::integrating || phase == UpdatePhase::launching) {
      return;
    }
    if (auto waited = waitForParentProcessExit(plan.parent_pid); !waited) {
      writeErrorDiagnostic(
          "Warning: Could not safely relaunch the previous application after update failure: ",
          waited.error());
      return;
    }
  }
  if (auto started = startAppLauncher(machine, plan.app_bundle_path, LauncherFolder::bundleBin); !started) {
    writeErrorDiagnostic("Warning: Could not relaunch the previous application after update failure: ",
                         started.error().error);
  }
}

void scheduleUpdateHelperCleanup(const Machine& machine, std::string_view programPath) noexcept {
  try {
    auto spawned = spawnCleanupScript(machine, programPath);
    if (spawned) return;
    writeErrorDiagnostic("Warning: Could not start update-helper cleanup: ", spawned.error());
    if (auto scheduled = machine.paths.deleteAtRestart(programPath); !scheduled) {
      // A path that cannot even be converted ends the clean-up silently.
      if (scheduled.error() == Error::InvalidWtf8) return;
      writeDiagnosticLine("Warning: Could not schedule update-helper cleanup.");
    }
  } catch (...) {
  }
}

void deleteUpdateTask(const Machine& machine, std::string_view transactionId) noexcept {
  try {
    if (!isTransactionId(transactionId)) return;
    auto schtasks = system32ToolPath("schtasks.exe");
    if (!schtasks) return;
    std::vector<std::string> arguments{*schtasks, "/Delete", "/TN",
                                       "ApplicationUpdate_" + std::string(transactionId.substr(0, 24)),
                                       "/F"};
    (void)machine.tools.runDiscardingOutput(arguments, "delete-update-task");
  } catch (...) {
  }
}

Status finishUpdateAttempt(const Machine& machine, const UpdatePlan& plan, std::string_view planPath,
                           const UpdateOutcome& outcome) {
  FileSystem& fs = machine.fs;
  const bool applied = !outcome.error;
  const std::string_view message = applied ? kSuccessMessage : errorName(*outcome.error);
  Status published;
  if (outcome.publish) {
    published = publishUpdateResult(plan, applied, outcome.phase, message, fs);
    if (!published && !outcome.publishFailureLine.empty()) {
      writeErrorDiagnostic(outcome.publishFailureLine, published.error());
    }
  }
  Status result = applied ? Status{} : fail(*outcome.error);
  if (applied) {
    if (auto cleaned = cleanStaleCommittedState(plan, fs); !cleaned) {
      writeErrorDiagnostic("Warning: Could not clean stale committed update state: ",
                           cleaned.error());
    }
    if (auto removed = removePreviousFolder(outcome.previousFolder, fs); !removed) {
      writeErrorDiagnostic("Warning: Could not remove previous application after update: ",
                           removed.error());
    }
    // The update itself stays applied whatever the second try gives.
    if (outcome.publish && !published) {
      result = publishUpdateResult(plan, true, outcome.phase, message, fs);
    }
  } else {
    if (auto invalidated = invalidateFailedUpdatePayload(plan, outcome.phase, fs); !invalidated) {
      writeErrorDiagnostic("Warning: Could not invalidate failed update payload: ",
                           invalidated.error());
    }
    if (outcome.relaunch) {
      relaunchPreviousApp(machine, plan, outcome.phase, outcome.parentExited, *outcome.error);
    }
  }
  if (outcome.helper) scheduleUpdateHelperCleanup(machine, *outcome.helper);
  deleteUpdateTask(machine, plan.transaction_id);
  if (outcome.deletePlan) {
    Status removed;
    try {
      removed = fs.remove(FileHandle{}, planPath);
    } catch (const std::bad_alloc&) {
      removed = fail(Error::OutOfMemory);
    }
    if (!removed && !outcome.planRemovalFailureLine.empty()) {
      writeErrorDiagnostic(outcome.planRemovalFailureLine, removed.error());
    }
  }
  return result;
}

}  // namespace hm
