#include "extractor/updates/update_application.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <vector>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/prepare_lock.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/tree_removal.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/updates/update_modes.h"
#include "extractor/foundation/own_executable_path.h"
#include "extractor/integration/cleanup_script.h"
#include "extractor/integration/tool_runner.h"
#include "extractor/updates/prepare_request.h"
#include "extractor/updates/prepared_update.h"
#include "extractor/updates/update_plan_check.h"
#include "extractor/updates/update_result.h"

namespace hm {
namespace {


// The size test comes first: without it the unsigned subtraction would wrap for a text shorter
// than the suffix, and substr would throw inside a noexcept function.
bool endsWith(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool startsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// `text` begins with a transaction id followed by `suffix`, and nothing else.
bool isTransactionIdThen(std::string_view text, std::string_view suffix) noexcept {
  // The exact length is compared before anything is cut, so both substr calls stay in range. With
  // the suffix ".partial" (8 characters) only a text of 32 + 8 = 40 characters can pass.
  return text.size() == 32 + suffix.size() && isTransactionId(text.substr(0, 32)) &&
         text.substr(32) == suffix;
}

// Best effort: the result is dropped and exceptions are swallowed, because a leftover file must
// not change the outcome of an update that is already decided.
void deleteFileOfPath(std::string_view path) noexcept {
  try {
    (void)nativeFileSystem().remove(FileHandle{}, path);
  } catch (...) {
  }
}

// The folder holding the plan's payload and the payload's own file name.
struct PayloadFolder {
  std::string folder;
  std::string fileName;
};

// Splits the selected payload path into folder and leaf. Both are returned as strings of their
// own, so the result stays valid after the local path is gone.
Result<PayloadFolder> payloadFolderOf(const UpdatePlan& plan) {
  auto payload = selectPlanPayloadPath(plan);
  if (!payload) return fail(payload.error());
  auto parent = pathParent(*payload);
  if (!parent) return fail(Error::InvalidUpdatePath);
  return PayloadFolder{std::string(*parent), std::string(pathLeaf(*payload))};
}

// The regular files and the other entries of a folder, listed before anything is deleted.
struct FolderNames {
  std::vector<std::string> files;
  std::vector<std::string> others;
};

// Collects all names first, so callers can delete entries without changing a folder that is still
// being enumerated. Whatever is not a regular file lands in `others`, which the cleanup code never
// deletes.
Result<FolderNames> listFolderNames(FileSystem& fs, std::string_view folderPath) {
  auto folder = openDirectoryOwned(fs, FileHandle{}, folderPath, {.listing = true});
  if (!folder) return fail(folder.error());
  FolderNames names;
  HM_TRY(forEachDirectoryEntry(fs, folder->get(), [&](const DirEntry& entry) -> Result<bool> {
    (entry.kind == FileKind::file ? names.files : names.others).push_back(entry.name);
    return true;
  }));
  return names;
}

// Does the plan name this install's own "app" folder (of a well-formed plan, a channel root
// directly in its identifier folder), whatever the rest of the plan says?
Status checkPlanNamesManagedApp(const UpdatePlan& plan) {
  // The plan's own fields are tested before any path is looked at; later steps build file and task
  // names from the transaction id and wait on the parent's process id.
  if ((plan.schema_version != kFullArchivePlanSchema &&
       plan.schema_version != kPreparedStagePlanSchema) ||
      !isTransactionId(plan.transaction_id) || plan.platform != "win" || plan.arch != "x64" ||
      plan.parent_pid == 0) {
    return fail(Error::InvalidUpdatePlan);
  }
  // The expected folder is derived from identifier and channel alone, then compared with the
  // parent of the plan's channel root. The plan's paths are thus measured against a place it does
  // not choose freely.
  auto identifierFolder = resolvePlanIdentifierFolder(plan.identifier, plan.channel);
  if (!identifierFolder) return fail(identifierFolder.error());
  HM_TRY(requireCanonicalAbsolutePath(plan.channel_root));
  auto rootParent = pathParent(plan.channel_root);
  if (!rootParent) return fail(Error::InvalidUpdatePath);
  // The parent must exist before the two paths are compared; a failed stat counts as a wrong path,
  // whatever its cause.
  auto rootParentStat = nativeFileSystem().statAt(FileHandle{}, *rootParent);
  if (!rootParentStat || !pathsEqualResolved(*rootParent, *identifierFolder)) {
    return fail(Error::InvalidUpdatePath);
  }
  {
    auto paths = resolveManagedPaths(plan.channel_root, plan.identifier, plan.channel);
    if (!paths) return fail(paths.error());
    // The comparison is stored before the paths are freed, so the match and the mismatch both
    // release them and nothing reads them afterwards.
    bool isManagedApp = pathsEqualResolved(plan.app_bundle_path, paths->app_dir);
    freeManagedPaths(*paths);
    if (!isManagedApp) return fail(Error::InvalidUpdatePath);
  }
  return {};
}

// The reduced check of a refused plan: does it at least name this install's own "app"
// folder, so that starting its launcher again starts the installed version and nothing else?
Status checkRelaunchTarget(const UpdatePlan& plan) {
  // Builds on the managed-app check and adds what starting a program needs: the bundle exists as a
  // folder, its installed version reads back with the plan's identifier and channel, and the
  // channel root's name fits that version.
  HM_TRY(checkPlanNamesManagedApp(plan));
  HM_TRY(requireCanonicalAbsolutePath(plan.app_bundle_path));
  HM_TRY(requireDirectory(plan.app_bundle_path));
  auto names = readInstalledVersionNames(plan.app_bundle_path, plan.identifier, plan.channel);
  if (!names) return fail(names.error());
  // The answer is taken while `names` is still alive; the names are freed on the next line, before
  // either return.
  bool leafMatches = channelRootNameMatches(pathLeaf(plan.channel_root), plan.channel, names->name);
  freeInstalledVersionNames(*names);
  if (!leafMatches) return fail(Error::InvalidUpdatePath);
  auto appParent = pathParent(plan.app_bundle_path);
  if (!appParent) return fail(Error::InvalidUpdatePath);
  auto appParentStat = nativeFileSystem().statAt(FileHandle{}, *appParent);
  if (!appParentStat) return fail(Error::InvalidUpdatePath);
  // Last, the app folder must be a real folder directly inside its parent.
  return requireDirectChild(*appParent, plan.app_bundle_path, ExpectedKind::directory);
}

// Runs `body` holding the install mutex and then the prepare lock of `channelRoot`, and
// releases them in this order: the lock file, the folder, then the mutex.
template <class Body>
Status withInstallLocks(const std::string& channelRoot, Body&& body) {
  // The mutex is taken first and waited for without limit, so a second run on the same channel
  // root queues here. The prepare lock is opened relative to the root folder's handle, which is
  // why the folder is opened in between.
  HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(channelRoot, kWaitForever));
  HM_TRY_ASSIGN(auto root, openDirectoryOwned(nativeFileSystem(), FileHandle{}, channelRoot));
  HM_TRY_ASSIGN(auto lock, acquirePrepareLock(nativeFileSystem(), root.get()));
  // The status is kept rather than returned at once, so a failing body goes through the same
  // ordered release as a successful one.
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
void recoverInterruptedRun(const UpdatePlan& plan) noexcept {
  try {
    if (!checkPlanNamesManagedApp(plan)) return;
    (void)withInstallLocks(plan.channel_root, [&]() -> Status {
      if (auto recovered = recoverInterruptedUpdate(plan.app_bundle_path, plan.identifier,
                                                      plan.channel);
          !recovered) {
        writeErrorDiagnostic("Warning: Could not recover from an interrupted update: ",
                             recovered.error());
      }
      return {};
    });
  } catch (...) {
  }
}

// The prepared stage a stale prepared-update document describes, when the document is
// one of this install's: the stage is of no use once the document is gone.
void removeStageOfPreparedDocument(const UpdatePlan& plan, std::string_view folder, FileSystem& fs) noexcept {
  // Any doubt about the document, from an unreadable file to a foreign identifier, ends in a quiet
  // return that leaves the stage in place.
  try {
    auto dir = openDirectoryOwned(fs, FileHandle{}, folder);
    if (!dir) return;
    auto bytes = readArchiveDocument(fs, dir->get(), kPreparedUpdateFileName, kPreparedUpdateMaxBytes);
    if (!bytes) return;
    auto document = parsePreparedUpdateForApply(*bytes);
    // The hash must have the form of a build hash before it is used below to form a folder name.
    if (!document || !document->staging_path || !isBuildHash(document->hash) ||
        document->identifier != plan.identifier || document->channel != plan.channel) {
      return;
    }
    // The folder to delete is computed from the plan's bundle path and the document's hash. The
    // path written in the document only has to agree with it, ignoring ASCII case, and is never
    // itself passed to the deletion.
    const std::string stage = preparedStageName(plan.app_bundle_path, document->hash);
    if (!equalsIgnoringAsciiCase(*document->staging_path, stage)) return;
    deleteTreeIfDirectory(stage, fs);
  } catch (...) {
  }
}

}  // namespace

Status cleanStaleCommittedState(const UpdatePlan& plan, FileSystem& fs) {
  auto payload = payloadFolderOf(plan);
  if (!payload) return fail(payload.error());
  auto names = listFolderNames(fs, payload->folder);
  if (!names) return fail(names.error());
  // This must run before the loop below: the prepared-update document counts as stale state and is
  // deleted there, and without it the stage could no longer be found.
  if (std::ranges::find(names->files, kPreparedUpdateFileName) != names->files.end()) {
    removeStageOfPreparedDocument(plan, payload->folder, fs);
  }
  for (const std::string& name : names->files) {
    // The payload needs its own exception because its name can match the stale patterns too, for
    // example by ending in ".tar".
    if (name == payload->fileName || !isStaleCommittedStateName(name)) continue;
    if (auto removed = fs.remove(FileHandle{}, joinPath(payload->folder, name)); !removed) {
      writeErrorDiagnostic("Warning: Could not remove stale update state " + name + ": ",
                           removed.error());
    }
  }
  // A folder or link with a stale name is reported and left alone; only regular files are removed.
  for (const std::string& name : names->others) {
    if (name == payload->fileName || !isStaleCommittedStateName(name)) continue;
    writeDiagnosticLine("Warning: Refusing to remove non-file update state: " + name);
  }
  return {};
}

// A missing folder, or a missing parent on the way to it, counts as success, so the step can be
// repeated. Other stat errors are passed on, since the folder may then still exist.
Status removePreviousFolder(std::string_view previous, FileSystem& fs) {
  auto st = fs.statAt(FileHandle{}, previous);
  if (!st) {
    if (st.error() == Error::FileNotFound || st.error() == Error::NotDir) return {};
    return fail(st.error());
  }
  if (st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  return removeTreeOnThreads(fs, FileHandle{}, previous);
}

namespace {

// The part of the mode that runs while the locks are held.
Status applyLocked(const ApplyUpdateCommand& command, const UpdatePlan& plan,
                   const UpdatePlanCheck& check) {
  // The helper is proven before the plan is executed. If that fails nothing has been swapped, so
  // the old version may be started again, but no helper cleanup is scheduled because no proven
  // path exists.
  auto helper = verifyUpdateHelperPath(plan.transaction_id);
  if (!helper) {
    (void)publishUpdateResult(plan, false, UpdatePhase::validating, errorName(helper.error()));
    (void)invalidateFailedUpdatePayload(plan, UpdatePhase::validating);
    // The parent has not been waited for yet, hence false: relaunchPreviousApp then waits for it
    // to exit before it starts the launcher.
    relaunchPreviousApp(plan, UpdatePhase::validating, false, helper.error());
    deleteUpdateTask(plan.transaction_id);
    deleteFileOfPath(command.planPath);
    return fail(helper.error());
  }

  // executeUpdatePlan records here how far it got. After a failure the phase decides which payload
  // files go, and phase together with parent_exited decides whether a relaunch is allowed.
  UpdateProgress progress;
  auto previous = executeUpdatePlan(plan, check.display_name, check.install_root_name, progress);
  if (!previous) {
    Error error = previous.error();
    // The result is published and the payload invalidated before the relaunch below, so the
    // restarted version finds both already settled.
    if (auto published = publishUpdateResult(plan, false, progress.phase, errorName(error));
        !published) {
      writeErrorDiagnostic("ERROR: Could not publish update failure result: ", published.error());
    }
    if (auto invalidated = invalidateFailedUpdatePayload(plan, progress.phase); !invalidated) {
      writeErrorDiagnostic("Warning: Could not invalidate failed update payload: ",
                           invalidated.error());
    }
    relaunchPreviousApp(plan, progress.phase, progress.parent_exited, error);
    scheduleUpdateHelperCleanup(*helper);
    deleteUpdateTask(plan.transaction_id);
    deleteFileOfPath(command.planPath);
    // The status returned is the error of the execution; trouble while publishing or cleaning up
    // is logged and does not replace it.
    return fail(error);
  }

  progress.phase = UpdatePhase::complete;
  constexpr std::string_view kSuccessMessage = "Update applied successfully.";
  // From here on the new version is in place, so a failed publication does not undo anything. It
  // is remembered in `published` and tried once more after the cleanup.
  auto published = publishUpdateResult(plan, true, UpdatePhase::complete, kSuccessMessage);
  if (!published) {
    writeErrorDiagnostic("Warning: Will retry update result publication after cleanup: ",
                         published.error());
  }
  if (auto cleaned = cleanStaleCommittedState(plan); !cleaned) {
    writeErrorDiagnostic("Warning: Could not clean stale committed update state: ",
                         cleaned.error());
  }
  // On success `previous` holds the path of the old version's folder. It is deleted only now,
  // after the plan has been executed completely.
  if (auto removed = removePreviousFolder(*previous); !removed) {
    writeErrorDiagnostic("Warning: Could not remove previous application after update: ",
                         removed.error());
  }
  // Starts as success. Only a second failed publication can turn a completed update into an error;
  // failed cleanup leaves it untouched.
  Status outcome{};
  if (!published) {
    outcome = publishUpdateResult(plan, true, UpdatePhase::complete, kSuccessMessage);
  }
  scheduleUpdateHelperCleanup(*helper);
  deleteUpdateTask(plan.transaction_id);
  deleteFileOfPath(command.planPath);
  return outcome;
}

Status runApplyUpdateUnguarded(const ApplyUpdateCommand& command) {
  auto plan = readUpdatePlan(command.planPath);
  if (!plan) return fail(plan.error());

  // No other copy started with this plan changes anything before the plan is proven.
  if (verifyUpdateHelperPath(plan->transaction_id)) recoverInterruptedRun(*plan);
  PlanPathTrust trust;
  auto check = validateUpdatePlan(command.planPath, *plan, trust);
  if (!check) {
    Error invalid = check.error();
    // Only the genuine helper copy may act on a refused plan; any other copy leaves
    // everything as it found it.
    auto helper = verifyUpdateHelperPath(plan->transaction_id);
    if (!helper) return fail(invalid);
    deleteUpdateTask(plan->transaction_id);
    scheduleUpdateHelperCleanup(*helper);
    if (trust.result_file_trusted) {
      if (auto published = publishUpdateResult(*plan, false, UpdatePhase::validating,
                                               errorName(invalid));
          !published) {
        writeErrorDiagnostic("ERROR: Could not publish update validation failure result: ",
                             published.error());
      }
    }
    if (trust.plan_file_trusted) {
      if (auto removed = nativeFileSystem().remove(FileHandle{}, command.planPath); !removed) {
        writeErrorDiagnostic("Warning: Could not remove rejected update plan: ", removed.error());
      }
    }
    if (auto target = checkRelaunchTarget(*plan); target) {
      relaunchPreviousApp(*plan, UpdatePhase::validating, false, invalid);
    } else {
      writeErrorDiagnostic("Warning: Refusing to relaunch an unvalidated update target: ",
                           target.error());
    }
    return fail(invalid);
  }

  return withInstallLocks(plan->channel_root, [&] { return applyLocked(command, *plan, *check); });
}

}  // namespace

Result<std::string> verifyUpdateHelperPathFor(std::string_view programPath,
                                              std::string_view transactionId, FileSystem& fs) {
  std::string path(programPath);
  // The id is checked before it becomes part of the expected name. That name has 18 + 32 + 4 = 54
  // characters: prefix, id and ".exe".
  if (!isTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  std::string expected = std::string(kUpdateHelperPrefix) + std::string(transactionId) + ".exe";
  if (pathLeaf(path) != expected) return fail(Error::InvalidUpdateHelper);
  auto st = fs.statAt(FileHandle{}, path);
  if (!st || st->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  // Name and file kind alone would accept a copy in another folder; this last check ties the file
  // to the temporary folder.
  HM_TRY(requireFileInTempDir(path, fs));
  return path;
}

Result<std::string> verifyUpdateHelperPath(std::string_view transactionId) {
  try {
    auto own = readOwnExecutablePath();
    if (!own) return fail(own.error());
    return verifyUpdateHelperPathFor(*own, transactionId);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

bool isPreparedUpdateStateName(std::string_view name) noexcept {
  if (name == kPreparedUpdateFileName) return true;
  if (!startsWith(name, kPreparedUpdateFileName)) return false;
  std::string_view rest = name.substr(kPreparedUpdateFileName.size());
  if (rest == ".previous") return true;
  // The two tests can share one dot: ".partial" (8 characters) starts with "." and ends with
  // ".partial". Requiring 9 = 1 + 8 rules that out, so a separate leading dot has to be there.
  return startsWith(rest, ".") && endsWith(rest, ".partial") && rest.size() >= 9;
}

bool isFailedPayloadName(std::string_view name, std::string_view hash) noexcept {
  // An empty hash is a prefix of every name, so without this line a file such as ".tar" would be
  // taken for this plan's payload.
  if (hash.empty()) return false;
  if (startsWith(name, hash)) {
    std::string_view rest = name.substr(hash.size());
    if (rest == ".tar" || rest == ".recipe.json" || rest == ".tar.previous") return true;
    // 5 is the length of ".tar.", leaving the transaction id and ".partial", as in
    // "<hash>.tar.<id>.partial".
    if (startsWith(rest, ".tar.") && isTransactionIdThen(rest.substr(5), ".partial")) return true;
  }
  // Covers the form ".<hash>.<id>.tar.zst", with or without ".partial". The second dot is tested
  // here, which guarantees at least hash length + 2 characters and keeps the substr below in
  // range.
  if (startsWith(name, ".") && startsWith(name.substr(1), hash) &&
      name.substr(1 + hash.size()).starts_with(".")) {
    std::string_view rest = name.substr(2 + hash.size());
    if (isTransactionIdThen(rest, ".tar.zst") || isTransactionIdThen(rest, ".tar.zst.partial")) {
      return true;
    }
  }
  return false;
}

// Wider than isFailedPayloadName: no hash or id is compared, so leftovers of other builds match
// too. The caller has to exempt the payload it wants to keep.
bool isStaleCommittedStateName(std::string_view name) noexcept {
  if (name == kPreparedUpdateFileName) return true;
  // 33 is the length of the prefix itself, so the prefix matches with anything, or nothing, after
  // its last dot.
  if (name.size() >= 33 && startsWith(name, ".hollowmere-prepared-update.json.")) return true;
  for (std::string_view suffix : {".tar", ".recipe.json", ".tar.previous", ".tar.zst", ".partial"}) {
    if (endsWith(name, suffix)) return true;
  }
  return false;
}

Status invalidateFailedUpdatePayload(const UpdatePlan& plan, UpdatePhase phase, FileSystem& fs) {
  // A prepared stage is removed with every failure from "extracting" on; its recipe and
  // document would only make the next preparation look for it.
  const bool stageRemoved =
      plan.schema_version == kPreparedStagePlanSchema && phase != UpdatePhase::validating;
  // A full-archive plan that failed while swapping returns here and keeps its archive for another
  // try; a prepared-stage plan with the same failure goes on and loses its files.
  if (phase != UpdatePhase::extracting && phase != UpdatePhase::validating_payload &&
      !stageRemoved) {
    return {};
  }
  try {
    auto payload = payloadFolderOf(plan);
    if (!payload) return fail(payload.error());
    auto folderStat = fs.statAt(FileHandle{}, payload->folder);
    if (!folderStat || folderStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    auto names = listFolderNames(fs, payload->folder);
    if (!names) return fail(names.error());
    for (const std::string& name : names->files) {
      // Names built from the plan's hash are proof enough. Prepared-update documents carry no hash
      // in their names, so their content is compared with the plan before they are deleted.
      bool failedState = isFailedPayloadName(name, plan.hash);
      if (!failedState && isPreparedUpdateStateName(name)) {
        failedState = preparedUpdateMatchesPlan(payload->folder, name, plan, fs);
      }
      if (!failedState) continue;
      // One file that cannot be deleted is reported and the loop goes on, so the rest is still
      // removed.
      if (auto removed = fs.remove(FileHandle{}, joinPath(payload->folder, name)); !removed) {
        writeErrorDiagnostic("Warning: Could not invalidate failed update state " + name + ": ",
                             removed.error());
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void relaunchPreviousApp(const UpdatePlan& plan, UpdatePhase phase, bool parentExited,
                         Error error) noexcept {
  // After completion there is no previous version to go back to, and after a failed rollback the
  // app folder may not hold a usable one.
  if (phase == UpdatePhase::complete || error == Error::UpdateRollbackFailed) return;
  if (!parentExited) {
    // Once the parent was being waited for, a running parent means the old version is
    // still up (or its state is unknown): starting another copy is not safe.
    if (phase == UpdatePhase::waiting_for_parent || phase == UpdatePhase::swapping ||
        phase == UpdatePhase::integrating || phase == UpdatePhase::launching) {
      return;
    }
    // In the earlier phases the parent may simply still be running. Waiting for it keeps two
    // copies from running at once; if the wait fails, nothing is started.
    if (auto waited = waitForParentProcessExit(plan.parent_pid); !waited) {
      writeErrorDiagnostic(
          "Warning: Could not safely relaunch the previous application after update failure: ",
          waited.error());
      return;
    }
  }
  if (auto started = startAppLauncher(plan.app_bundle_path); !started) {
    writeErrorDiagnostic("Warning: Could not relaunch the previous application after update failure: ",
                         started.error());
  }
}

// Windows does not let a running program delete its own file, so a separate script does it. If
// that cannot be started, the deletion is left to the next restart.
void scheduleUpdateHelperCleanup(std::string_view programPath) noexcept {
  try {
    auto spawned = spawnCleanupScript(programPath);
    if (spawned) return;
    writeErrorDiagnostic("Warning: Could not start update-helper cleanup: ", spawned.error());
    auto wide = toWide(programPath);
    if (!wide) return;
    // A null destination with this flag asks Windows to delete the file at the next restart.
    if (!MoveFileExW(wide->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      writeDiagnosticLine("Warning: Could not schedule update-helper cleanup.");
    }
  } catch (...) {
  }
}

void deleteUpdateTask(std::string_view transactionId) noexcept {
  try {
    // Checked before the id is cut to 24 characters and placed on a command line.
    if (!isTransactionId(transactionId)) return;
    auto schtasks = system32ToolPath("schtasks.exe");
    if (!schtasks) return;
    // The task name carries only the first 24 of the id's 32 characters. /F suppresses the
    // confirmation prompt, which nobody could answer here.
    std::vector<std::string> arguments{*schtasks, "/Delete", "/TN",
                                       "ApplicationUpdate_" + std::string(transactionId.substr(0, 24)),
                                       "/F"};
    (void)runCommandDiscardingOutput(arguments);
  } catch (...) {
  }
}

// A failed allocation anywhere in the attempt becomes OutOfMemory here, after unwinding has left
// the locked section.
Status runApplyUpdate(const ApplyUpdateCommand& command, const Environment&) {
  try {
    return runApplyUpdateUnguarded(command);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
