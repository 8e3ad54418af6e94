/*
 * Carries out a checked update plan by swapping the installed application folder for a staged one,
 * and repairs the folder after a run that stopped halfway. executeUpdatePlan creates or adopts the
 * stage; executeWithStage then unpacks or verifies it, waits for the parent process, renames "app"
 * to its previous name, moves the staged bundle in, registers it and launches it. Failures after
 * the swap go back through replaceDirectoryWithRetries, which recovery also uses. UpdateProgress
 * is written along the way, so it names the step that failed. recoverInterruptedUpdate must run
 * before executeUpdatePlan creates a stage, because it sweeps such folders away.
 */
#include "extractor/updates/update_plan_execution.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/sha256.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/integration/tool_runner.h"
#include "extractor/integration/windows_integration.h"
#include "extractor/updates/retained_tar_extraction.h"

namespace hm {
namespace {

// A full-archive update unpacks into "<app>.update-<transaction id>" beside "app".
constexpr std::string_view kUpdateStageInfix = ".update-";

// Works on a full path or on a bare leaf. With an empty transaction id it yields just the prefix,
// which recoverInterruptedUpdate uses to find old stages.
std::string updateStageName(std::string_view app, std::string_view transactionId) {
  std::string name(app);
  name.append(kUpdateStageInfix).append(transactionId);
  return name;
}

// 60 attempts with a 500 ms pause after each failure: a rename that keeps failing holds the caller
// for about 30 seconds before it gives up.
constexpr int kMoveAttempts = 60;
constexpr auto kMoveRetryPause = std::chrono::milliseconds(500);
// These limits bound how much of a file is held in memory: 134,217,728 bytes for a recipe and
// 1,048,576 for version metadata.
constexpr std::uint64_t kRecipeMaxBytes = 128ull * 1024 * 1024;
constexpr std::uint64_t kVersionMetadataMaxBytes = 1024 * 1024;

// Retries after every kind of error, lasting ones included, so a missing source also takes the
// full wait. The last error is the one returned.
Status renameWithRetries(FileSystem& fs, std::string_view from, std::string_view to) {
  Error last = Error::Unexpected;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    auto renamed = fs.rename(FileHandle{}, from, FileHandle{}, to, true);
    if (renamed) return {};
    last = renamed.error();
    std::this_thread::sleep_for(kMoveRetryPause);
  }
  return fail(last);
}

// Reads a regular file whole through a 4096-byte buffer; more than `maxBytes` is
// `StreamTooLong`, another kind than a regular file `InvalidUpdatePath`.
Result<std::string> readRegularFile(FileSystem& fs, std::string_view path, std::uint64_t maxBytes) {
  auto file = openFileOwned(fs, FileHandle{}, path, {.access = FileAccess::read});
  if (!file) return fail(file.error());
  auto st = fs.stat(file->get());
  if (!st) return fail(st.error());
  // The kind is taken from the open handle rather than from the path, so it describes the very
  // file that is read below.
  if (st->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  std::string content;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto got = fs.read(file->get(), buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    // Tested before appending, so the content never grows past the limit; a file of exactly
    // maxBytes is still accepted. Counting the bytes read, rather than trusting a size from stat,
    // also covers a file that grows meanwhile.
    if (content.size() + *got > maxBytes) return fail(Error::StreamTooLong);
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return content;
}

// The single folder inside the stage; anything else is an archive of the wrong shape.
Result<std::string> findStageRoot(FileSystem& fs, std::string_view stage) {
  auto folder = openDirectoryOwned(fs, FileHandle{}, stage, {.listing = true});
  if (!folder) return fail(folder.error());
  std::optional<DirEntry> only;
  HM_TRY(forEachDirectoryEntry(fs, folder->get(), [&](const DirEntry& entry) -> Result<bool> {
    // A second entry ends the listing at once, whatever its kind, so a stray file beside the
    // bundle folder is refused too. An empty stage is caught after the loop, where `only` is still
    // unset.
    if (only) return fail(Error::InvalidUpdateArchive);
    only = entry;
    return true;
  }));
  if (!only || only->kind != FileKind::directory) return fail(Error::InvalidUpdateArchive);
  return joinPath(stage, only->name);
}

// Proves a stage unpacked by an earlier run: the recipe must have the digest named in the plan,
// and the tree must then agree with that recipe. The recipe is read once, and the same bytes are
// hashed and parsed, so a change to the file in between has no effect.
Status verifyPreparedStage(FileSystem& fs, const UpdatePlan& plan, std::string_view stageRoot) {
  if (!plan.recipe_path || !plan.recipe_sha256) return fail(Error::InvalidUpdatePlan);
  auto bytes = readRegularFile(fs, *plan.recipe_path, kRecipeMaxBytes);
  if (!bytes) return fail(bytes.error());
  auto digest = sha256Hex(*bytes);
  if (!digest) return fail(digest.error());
  if (*digest != *plan.recipe_sha256) return fail(Error::UpdateRecipeHashMismatch);
  auto recipe = parseRecipe(*bytes);
  if (!recipe) return fail(recipe.error());
  // The recipe names its own root folder. Without this test the tree could be checked under a
  // folder name the recipe was not made for.
  if (recipe->recipe.root != pathLeaf(stageRoot)) return fail(Error::InvalidUpdateIdentity);
  auto root = openDirectoryOwned(fs, FileHandle{}, stageRoot);
  if (!root) return fail(root.error());
  return verifyStagedTree(fs, recipe->recipe, root->get());
}

// Accepts 1 to 240 bytes, not characters. The loop variable is unsigned, so UTF-8 bytes from 0x80
// upwards pass.
bool isValidDisplayNameBytes(std::string_view name) noexcept {
  if (name.empty() || name.size() > 240) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The identity a bundle's "Resources/version.json" claims.
struct BundleIdentity {
  // Filled from the bundle's own metadata, so these are claims until a caller compares them with
  // the plan. A field that was allowed to be missing is an empty string.
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::string displayName;
};

// Checks that `bundle`, a genuine folder directly inside `parent`, has the layout of an
// application bundle (version metadata, launcher and uninstall program) and returns what
// its version metadata claims. A staged bundle must name its version and display name; an
// installed one may lack them (installs of earlier versions do).
Result<BundleIdentity> inspectBundle(FileSystem& fs, std::string_view parent,
                                     std::string_view bundle, bool staged) {
  // Asked first so that a missing bundle, or something else under its name, is reported as
  // InvalidUpdatePath rather than as the stat error.
  auto st = fs.statAt(FileHandle{}, bundle);
  if (!st || st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
  HM_TRY(requireDirectChild(parent, bundle, ExpectedKind::directory, fs));
  std::string resources = joinPath(bundle, "Resources");
  HM_TRY(requireDirectChild(bundle, resources, ExpectedKind::directory, fs));
  std::string versionPath = joinPath(resources, "version.json");
  HM_TRY(requireDirectChild(resources, versionPath, ExpectedKind::file, fs));

  auto document = readRegularFile(fs, versionPath, kVersionMetadataMaxBytes);
  if (!document) return fail(document.error());
  auto parsed = JsonDocument::parse(*document, kVersionMetadataMaxBytes, Error::StreamTooLong);
  if (!parsed) return fail(parsed.error());
  // The order here fixes the indexes used by text(0) to text(4) below. `staged` makes version and
  // displayName required for a new bundle and optional for an installed one.
  const std::array<JsonField, 5> fields{{
      {"identifier", JsonFieldType::string, true, false},
      {"channel", JsonFieldType::string, true, false},
      {"version", JsonFieldType::string, staged, false},
      {"hash", JsonFieldType::string, true, false},
      {"displayName", JsonFieldType::string, staged, false},
  }};
  std::array<JsonValue, fields.size()> values;
  HM_TRY(readObjectFields(parsed->root(), fields, UnknownKeys::skip, values));
  // Copies each value into its own string, so the returned identity does not depend on the parsed
  // document.
  auto text = [&values](std::size_t i) {
    auto value = values[i].asString();
    return value ? std::string(*value) : std::string();
  };
  BundleIdentity identity{text(0), text(1), text(2), text(3), text(4)};

  std::string bin = joinPath(bundle, "bin");
  HM_TRY(requireDirectChild(bundle, bin, ExpectedKind::directory, fs));
  // Uses the same path builder as startAppLauncher, so the file proved here is the file started
  // after the swap.
  auto launcher = buildLauncherPath(bundle);
  if (!launcher) return fail(launcher.error());
  HM_TRY(requireDirectChild(bin, *launcher, ExpectedKind::file, fs));
  HM_TRY(requireDirectChild(resources, joinPath(resources, "uninstall"), ExpectedKind::file, fs));
  return identity;
}

// Checks the staged bundle's layout and metadata against the plan; returns the new
// version's display name.
Result<std::string> validateStagedBundle(FileSystem& fs, const UpdatePlan& plan,
                                         std::string_view stage, std::string_view stageRoot) {
  auto identity = inspectBundle(fs, stage, stageRoot, true);
  if (!identity) return fail(identity.error());
  // The four metadata fields must equal the plan's, so a well-formed bundle of another channel or
  // version is refused before the installed one is touched. The display name has no counterpart in
  // the plan, hence only its bytes are checked.
  if (identity->identifier != plan.identifier || identity->channel != plan.channel ||
      identity->version != plan.version || identity->hash != plan.hash ||
      !isValidDisplayNameBytes(identity->displayName)) {
    return fail(Error::InvalidUpdateIdentity);
  }
  return std::move(identity->displayName);
}

::hm::BundleIdentity integrationRequest(const UpdatePlan& plan, std::string_view name,
                                        std::string_view hash, std::string_view installRootName) {
  ::hm::BundleIdentity request;
  // The qualified type is the request that Windows integration takes, not the local struct of the
  // same name that holds version metadata.
  request.identifier = plan.identifier;
  request.name = std::string(name);
  request.channel = plan.channel;
  // An empty hash leaves the field as the request was created. Rollback relies on this, because
  // plan.hash belongs to the new version and not to the one being restored.
  if (!hash.empty()) request.hash = std::string(hash);
  request.install_root_name = std::string(installRootName);
  return request;
}

// The caller gets just UpdateRollbackFailed, so this line of output is where the reason the
// restore failed is kept.
void reportRollbackFailure(std::string_view after, Error restoreError) noexcept {
  writeErrorDiagnostic(after, restoreError);
}

// Everything after the stage exists; every failure here removes the stage.
Result<std::string> executeWithStage(FileSystem& fs, const UpdatePlan& plan,
                                     std::string_view appParent, std::string_view stage,
                                     std::string_view displayName, std::string_view installRootName,
                                     UpdateProgress& progress) {
  const std::string& app = plan.app_bundle_path;
  std::string previous = formatPreviousName(app);

  progress.phase = UpdatePhase::extracting;
  // A full-archive stage starts empty and is unpacked here. A prepared stage already holds its
  // bundle and is verified below instead, once its root folder is known.
  if (plan.schema_version == kFullArchivePlanSchema) {
    HM_TRY(extractRetainedTar(plan.retained_tar_path, stage, fs));
  }
  auto stageRoot = findStageRoot(fs, stage);
  if (!stageRoot) return fail(stageRoot.error());
  if (plan.schema_version == kPreparedStagePlanSchema) {
    HM_TRY(verifyPreparedStage(fs, plan, *stageRoot));
  }

  progress.phase = UpdatePhase::validating_payload;
  auto stagedName = validateStagedBundle(fs, plan, stage, *stageRoot);
  if (!stagedName) return fail(stagedName.error());

  progress.phase = UpdatePhase::waiting_for_parent;
  // Waits only after the payload has been accepted, so a bad archive is refused while the parent
  // is still running. The renames come later because a running parent may keep files in "app"
  // open.
  HM_TRY(waitForParentProcessExit(plan.parent_pid));
  progress.parent_exited = true;

  progress.phase = UpdatePhase::swapping;
  auto appStat = fs.statAt(FileHandle{}, app);
  // Not found is an answer here, since the cases below depend on which of the two folders exist.
  // Any other stat error stops the swap before anything is moved.
  if (!appStat && appStat.error() != Error::FileNotFound) return fail(appStat.error());
  auto previousStat = fs.statAt(FileHandle{}, previous);
  if (!previousStat && previousStat.error() != Error::FileNotFound) {
    return fail(previousStat.error());
  }
  bool appExists = appStat.has_value();
  bool previousExists = previousStat.has_value();
  if (!appExists && !previousExists) return fail(Error::UpdateTargetMissing);
  // Where a version that must leave "app" goes until the stage, and it with it, is removed.
  const std::string aside = *stageRoot + ".set-aside";
  if (!appExists) {
    // An earlier attempt moved the installed version aside and stopped: put it back first.
    if (previousStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    HM_TRY(renameWithRetries(fs, previous, app));
  } else if (previousExists) {
    if (previousStat->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    // "<app>.previous" may be the only intact copy left, after a restore that could not
    // finish: it is deleted only when "app" is a whole bundle of this application.
    if (isWholeBundle(appParent, app, plan.identifier, plan.channel, fs)) {
      // The previous name has to be free for the rename of "app" further down. removeTree's error
      // is returned, unlike that of deleteTreeIfDirectory, because a leftover would stand in the
      // way.
      HM_TRY(removeTree(fs, FileHandle{}, previous));
    } else if (isWholeBundle(appParent, previous, plan.identifier, plan.channel, fs)) {
      // Swaps the intact copy back into "app" and moves the damaged one into the stage. That also
      // frees the previous name, so the normal path can continue from here.
      HM_TRY(replaceDirectoryWithRetries(app, previous, aside, fs));
    } else {
      return fail(Error::InvalidUpdatePath);
    }
  }
  // Checked again because the earlier check came before the wait for the parent, and the cases
  // above may have put another folder in place.
  HM_TRY(requireDirectChild(appParent, app, ExpectedKind::directory, fs));
  HM_TRY(renameWithRetries(fs, app, previous));
  // Tried once, while the restore that follows a failure uses retries. Between the rename above
  // and this one there is no "app" folder, so a failure goes straight to putting the previous
  // version back. Integration has not run yet, so nothing needs to be registered again.
  if (auto moved = fs.rename(FileHandle{}, *stageRoot, FileHandle{}, app, true); !moved) {
    if (auto restored = replaceDirectoryWithRetries(app, previous, aside, fs); !restored) {
      reportRollbackFailure("ERROR: Update rollback failed after swap error: ", restored.error());
      return fail(Error::UpdateRollbackFailed);
    }
    // With the old version back in place the caller sees the error that stopped the swap;
    // UpdateRollbackFailed is kept for the case where the restore failed as well.
    return fail(moved.error());
  }

  // Puts the previous version back after `cause`. It is registered under its own name (the
  // plan check's, from the uninstall manifest or the installed bundle), never under the
  // name of the version that failed, whose name may be what made integration fail.
  auto rollBack = [&](std::string_view failureLine, Error cause) -> Result<std::string> {
    // "app" now holds the failed new version. It is renamed to `aside` inside the stage, so
    // whatever cannot be deleted at once is tried again when the stage is removed.
    if (auto restored = replaceDirectoryWithRetries(app, previous, aside, fs); !restored) {
      reportRollbackFailure(failureLine, restored.error());
      return fail(Error::UpdateRollbackFailed);
    }
    if (auto again = runWindowsIntegrationForUpdate(app, displayName, plan, {}, installRootName);
        !again) {
      // Failing to register the old version again gives a warning only: its files are back, and
      // `cause` remains the more useful error to return.
      warnIntegrationRestoreFailed(again.error());
    }
    return fail(cause);
  };

  progress.phase = UpdatePhase::integrating;
  if (auto integrated = runWindowsIntegration(
          app, integrationRequest(plan, *stagedName, plan.hash, installRootName));
      !integrated) {
    return rollBack("ERROR: Update rollback failed after integration error: ", integrated.error());
  }

  progress.phase = UpdatePhase::launching;
  if (auto started = startAppLauncher(app); !started) {
    return rollBack("ERROR: Update rollback failed after launch error: ", started.error());
  }
  // On success the old version still exists under this path. It is handed to the caller and not
  // deleted here.
  return previous;
}

}  // namespace

// Has no default case, so a compiler can warn when a new phase lacks a tag. The final return
// serves values outside the enumeration.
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

// Needs only the right to wait on the process. The handle is closed before the outcome is
// examined, so no branch leaks it. OpenProcess also reports ERROR_INVALID_PARAMETER for id 0,
// which would read as "already gone" here; the plan check refuses 0 beforehand.
Status waitForParentProcessExit(std::uint32_t pid, std::uint32_t timeoutMs) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    // The id names no process: the parent is already gone.
    if (GetLastError() == ERROR_INVALID_PARAMETER) return {};
    return fail(Error::ParentProcessWaitFailed);
  }
  DWORD waited = WaitForSingleObject(process, timeoutMs);
  CloseHandle(process);
  if (waited == WAIT_OBJECT_0) return {};
  if (waited == WAIT_TIMEOUT) return fail(Error::ParentProcessWaitTimedOut);
  return fail(Error::ParentProcessWaitFailed);
}

Result<std::string> executeUpdatePlan(const UpdatePlan& plan, std::string_view displayName,
                                      std::string_view installRootName,
                                      UpdateProgress& progress) {
  try {
    FileSystem& fs = nativeFileSystem();
    const std::string& app = plan.app_bundle_path;
    auto parentView = pathParent(app);
    if (!parentView) return fail(Error::InvalidUpdatePath);
    // pathParent gives a view, so the parent is copied into a string of its own for the rest of
    // the run.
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
        // A folder with this name is left from an earlier run of the same transaction. It must go
        // completely, because findStageRoot accepts one entry only and old content would mix with
        // the new.
        HM_TRY(removeTree(fs, FileHandle{}, stage));
      } else if (existing.error() != Error::FileNotFound && existing.error() != Error::NotDir) {
        return fail(existing.error());
      }
      HM_TRY(fs.makeDirectory(FileHandle{}, stage));
    } else {
      return fail(Error::InvalidUpdatePlan);
    }

    auto result = executeWithStage(fs, plan, appParent, stage, displayName, installRootName,
                                   progress);
    // Reached after success and after a returned error alike. After success the bundle has already
    // moved to "app", so what goes is the shell and anything set aside in it.
    deleteTreeIfDirectory(stage, fs);
    return result;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Puts `source` in the place of `destination`, keeping the old content under `aside` until the
// move has worked. All three must be on one volume for a folder rename to work; the callers keep
// them below the same parent.
Status replaceDirectoryWithRetries(std::string_view destination, std::string_view source,
                                   std::string_view aside, FileSystem& fs) {
  auto st = fs.statAt(FileHandle{}, destination);
  bool setAside = false;
  if (st) {
    if (st->kind != FileKind::directory) return fail(Error::InvalidUpdatePath);
    // Renamed whole rather than deleted file by file: a file held open in it (a scanner,
    // the failed version still starting) cannot leave a half-deleted "app" behind.
    deleteTreeIfDirectory(aside, fs);
    HM_TRY(renameWithRetries(fs, destination, aside));
    setAside = true;
  } else if (st.error() != Error::FileNotFound && st.error() != Error::NotDir) {
    return fail(st.error());
  }
  if (auto moved = renameWithRetries(fs, source, destination); !moved) {
    // Better the version that was set aside than no application at all.
    if (setAside) (void)fs.rename(FileHandle{}, aside, FileHandle{}, destination, false);
    return moved;
  }
  // Only tidying, so a failure does not undo the success. The callers choose an `aside` that a
  // later cleanup will find, either inside the stage or under a stage's name.
  deleteTreeIfDirectory(aside, fs);
  return {};
}

// Removes old stages, then makes sure a whole bundle stands in "app" if one can be found. Success
// means that nothing failed, not that "app" is usable: with no whole bundle in either place it
// returns success and leaves both as they are.
Status recoverInterruptedUpdate(std::string_view app, std::string_view identifier,
                                std::string_view channel, std::string_view transactionId,
                                FileSystem& fs) {
  try {
    auto parentView = pathParent(app);
    if (!parentView) return fail(Error::InvalidUpdatePath);
    const std::string appParent(*parentView);
    HM_TRY(requireCanonicalAbsolutePath(appParent));
    // For an app folder named "app" this is "app.update-". Prepared stages, named
    // "app.prepared-<hash>", do not match and survive the sweep.
    const std::string prefix = updateStageName(pathLeaf(app), "");
    std::vector<std::string> stages;
    {
      auto folder = openDirectoryOwned(fs, FileHandle{}, appParent, {.listing = true});
      if (!folder) return fail(folder.error());
      HM_TRY(forEachDirectoryEntry(fs, folder->get(), [&](const DirEntry& entry) -> Result<bool> {
        std::string_view name = entry.name;
        // The rest of the name must be a transaction id, so a folder that merely begins like a
        // stage is not deleted.
        if (name.starts_with(prefix) && isTransactionId(name.substr(prefix.size()))) {
          stages.push_back(entry.name);
        }
        return true;
      }));
    }
    // Deleted after the listing has ended and its handle is closed, so the parent folder does not
    // change while it is being read. A stage that cannot be removed does not stop the recovery.
    for (const std::string& name : stages) deleteTreeIfDirectory(joinPath(appParent, name), fs);

    auto appStat = fs.statAt(FileHandle{}, app);
    if (!appStat && appStat.error() != Error::FileNotFound) return fail(appStat.error());
    // A whole "app" wins even when a previous version exists beside it; that copy is left alone
    // here.
    if (appStat && isWholeBundle(appParent, app, identifier, channel, fs)) return {};
    const std::string previous = formatPreviousName(app);
    if (!isWholeBundle(appParent, previous, identifier, channel, fs)) return {};
    // What is in "app" (if anything) is a remnant; it goes where this run's stage would.
    const std::string aside = updateStageName(app, transactionId);
    return replaceDirectoryWithRetries(app, previous, aside, fs);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Turns every failure into false, so an unreadable bundle counts the same as a damaged one.
// Version and hash are not compared: the question is whether this application can be found whole
// here, not which release it is.
bool isWholeBundle(std::string_view parent, std::string_view bundle, std::string_view identifier,
                   std::string_view channel, FileSystem& fs) noexcept {
  try {
    auto identity = inspectBundle(fs, parent, bundle, false);
    return identity && identity->identifier == identifier && identity->channel == channel;
  } catch (...) {
    return false;
  }
}

// For cleanup where a leftover is tolerable: errors and exceptions are dropped, and a plain file
// at the path stays. Code that needs the tree gone calls removeTree and checks its status.
void deleteTreeIfDirectory(std::string_view path, FileSystem& fs) noexcept {
  try {
    auto st = fs.statAt(FileHandle{}, path);
    if (st && st->kind == FileKind::directory) (void)removeTree(fs, FileHandle{}, path);
  } catch (...) {
  }
}

// For a bundle "...\app" the result is "...\app\bin\launcher.exe". Only the text is built; whether
// the file exists is for inspectBundle to prove.
Result<std::string> buildLauncherPath(std::string_view bundle) {
  try {
    return joinPath({bundle, "bin", "launcher.exe"});
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status startAppLauncher(std::string_view bundle) {
  try {
    auto launcher = buildLauncherPath(bundle);
    if (!launcher) return fail(launcher.error());
    auto folder = pathParent(*launcher);
    if (!folder) return fail(Error::InvalidUpdatePath);
    // The first argument is the launcher's full path, so the program started is the one in this
    // bundle and does not depend on a search by name.
    std::vector<std::string> arguments{*launcher};
    return startDetachedCommand(arguments, std::string(*folder));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Building the request copies strings, which can throw. Turning that into a status lets rollBack
// warn and still return its original cause, rather than losing it to an exception.
Status runWindowsIntegrationForUpdate(std::string_view bundle, std::string_view name,
                                      const UpdatePlan& plan, std::string_view hash,
                                      std::string_view installRootName) {
  try {
    return runWindowsIntegration(bundle, integrationRequest(plan, name, hash, installRootName));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Takes the error and returns nothing, since a failed registration after a restore does not change
// the outcome of the update.
void warnIntegrationRestoreFailed(Error error) noexcept {
  writeErrorDiagnostic("Warning: Could not restore previous uninstall integration: ", error);
}

}  // namespace hm
