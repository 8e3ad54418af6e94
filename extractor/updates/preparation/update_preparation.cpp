// Update preparation: request checks, the prepare lock, clean-up of what earlier runs left,
// staging by patches or by the full archive, verification and the prepared name.

#include "extractor/updates/preparation/update_preparation.h"

#include <new>
#include <optional>
#include <vector>

#include "extractor/archive/recipe_file.h"
#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/prepare_lock.h"
#include "extractor/updates/preparation/prepare_update_mode.h"
#include "extractor/updates/preparation/earlier_prepared_updates.h"
#include "extractor/updates/preparation/full_archive_staging.h"
#include "extractor/updates/preparation/patch_chain.h"
#include "extractor/updates/preparation/prepare_context.h"
#include "extractor/updates/preparation/prepare_request.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/preparation/prepared_update_record.h"
#include "extractor/updates/preparation/staged_bundle_checks.h"
#include "extractor/updates/network/update_download.h"
#include "extractor/updates/network/update_url.h"

namespace hm {
namespace {

constexpr std::string_view kSelfExtractionFolder = "self-extraction";

// The prepare lock of the channel root, with preparation's own error names: a name taken by
// anything but a regular file (a folder included) is InvalidUpdateLock, a lock held
// elsewhere UpdatePreparationBusy.
Result<UniqueFileHandle> takePrepareLock(FileSystem& io, FileHandle root) {
  return acquirePrepareLock(io, root,
                            PrepareLockRules{.notARegularFile = Error::InvalidUpdateLock,
                                             .heldElsewhere = Error::UpdatePreparationBusy,
                                             .openExistingForWrite = false,
                                             .refuseDirectoryOnOpen = false});
}

bool isInterruptedStageName(std::string_view name, std::string_view prefix) noexcept {
  return name.starts_with(prefix) && isLowerHex(name.substr(prefix.size()), 32);
}

// Stages of runs that died before their clean-up, whatever their transaction.
Status removeInterruptedStages(FileSystem& io, FileHandle appParent, std::string_view appName) {
  std::string prefix(appName);
  prefix.append(".prepare-");
  std::vector<std::string> found;
  {
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(io, appParent, ".", OpenDirOptions{.listing = true}));
    HM_TRY(forEachDirectoryEntry(io, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
      if (!isInterruptedStageName(entry.name, prefix)) return true;
      HM_TRY_ASSIGN(auto st, io.statAt(appParent, entry.name));
      if (st.kind != FileKind::directory) return fail(Error::InvalidInterruptedUpdateStage);
      found.push_back(entry.name);
      return true;
    }));
  }
  for (const std::string& name : found) {
    HM_TRY_ASSIGN(auto st, io.statAt(appParent, name));
    if (st.kind != FileKind::directory) return fail(Error::InvalidInterruptedUpdateStage);
    HM_TRY(removeTree(io, appParent, name));
  }
  return {};
}

// The full archive, streamed into a fresh stage. Returns its recorded recipe.
Result<ParsedRecipe> stageFullArchive(PrepareContext& context, CancellationToken* cancel) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();
  if (context.stage_created) {
    HM_TRY_ASSIGN(auto st, io.statAt(context.app_parent.get(), context.stage_name));
    if (st.kind != FileKind::directory) return fail(Error::InvalidUpdateStage);
    HM_TRY(removeTree(io, context.app_parent.get(), context.stage_name));
    context.stage_created = false;
  }
  HM_TRY(io.makeDirectory(context.app_parent.get(), context.stage_name));
  context.stage_created = true;
  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(io, context.app_parent.get(), context.stage_name));

  HM_TRY_ASSIGN(auto url, buildArtifactUrl(request.downloadBase(), request.artifact_file, request.transaction_id));
  DownloadOptions options;
  options.maxBytes = kMaxUpdateArchiveBytes;
  options.installationId = request.installation_id;
  options.timeoutMs = kDefaultDownloadTimeoutMs;
  FullArchiveConsumer consumer{.context = &context, .stage = stage.get()};
  HM_TRY(downloadWithDeadline(
      url, [&consumer](ByteReader& body) { return streamFullArchiveIntoStage(consumer, body); },
      options, cancel));
  if (!consumer.recipe) return fail(Error::Unexpected);
  ParsedRecipe recipe = std::move(*consumer.recipe);

  HM_TRY_ASSIGN(auto staged, inspectStagedBundle(context, context.stage_name, recipe.recipe, false));
  HM_TRY(checkStagedTarget(context, staged, recipe.recipe));
  return recipe;
}

// Steps from the context on; the caller removes this run's stage when this fails.
Status prepareWithContext(PrepareContext& context, CancellationToken* cancel) {
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();

  HM_TRY(discardObsoletePreparedUpdate(context));
  HM_TRY(removeOrphanedPreparedStages(context));

  auto prepared = io.statAt(context.app_parent.get(), context.prepared_name);
  if (prepared) {
    if (prepared->kind != FileKind::directory) return fail(Error::InvalidOrphanedUpdateStage);
    HM_TRY_ASSIGN(auto reuse, reusePreparedStage(context));
    if (reuse == PreparedStageReuse::reused) return {};
  } else if (prepared.error() != Error::FileNotFound) {
    return fail(prepared.error());
  }

  std::optional<ParsedRecipe> recipe;
  auto chained = stageViaPatchChain(context, cancel);
  if (chained) {
    recipe = std::move(*chained);
  } else {
    if (chained.error() == Error::Canceled) return fail(Error::Canceled);
    warnDeltaPreparationUnavailable(chained.error());
    HM_TRY_ASSIGN(auto full, stageFullArchive(context, cancel));
    recipe = std::move(full);
  }
  const Recipe& r = recipe->recipe;

  HM_TRY_ASSIGN(auto verified, inspectRecordedStage(context, context.stage_name, r));
  HM_TRY(checkStagedTarget(context, verified, r));

  HM_TRY_ASSIGN(auto recipeName, recipeFileName(request.hash));
  HM_TRY(writeRecipeFile(io, context.self_extraction.get(), recipeName, r));

  HM_TRY(io.rename(context.app_parent.get(), context.stage_name, context.app_parent.get(),
                   context.prepared_name, false));
  context.stage_created = false;

  auto record = buildPreparedUpdate(context);
  Status written = record ? writePreparedUpdate(io, context.self_extraction.get(), *record)
                          : Status(fail(record.error()));
  if (!written) {
    (void)removeTree(io, context.app_parent.get(), context.prepared_name);
    return written;
  }

  if (auto pruned = pruneArchiveCache(context); !pruned) warnArchivePruneFailed(pruned.error());
  return {};
}

Status prepareUnguarded(FileSystem& io, const Environment& environment,
                        std::string_view requestPath, CancellationToken* cancel) {
  HM_TRY_ASSIGN(auto loaded, readPrepareRequest(io, requestPath));
  const PrepareRequest& request = loaded.request;
  HM_TRY(validatePrepareRequest(request));
  HM_TRY(validatePrepareTarget(io, environment, requestPath, request));

  HM_TRY_ASSIGN(auto root, openDirectoryOwned(io, FileHandle{}, request.channel_root));
  HM_TRY_ASSIGN(auto lock, takePrepareLock(io, root.get()));

  auto made = io.makeDirectory(root.get(), kSelfExtractionFolder);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  HM_TRY_ASSIGN(auto selfExtraction, openDirectoryOwned(io, root.get(), kSelfExtractionFolder));

  auto parent = pathParent(request.app_bundle_path);
  if (!parent) return fail(Error::InvalidUpdatePath);
  HM_TRY_ASSIGN(auto appParent, openDirectoryOwned(io, FileHandle{}, *parent));
  const std::string_view appName = pathLeaf(request.app_bundle_path);
  if (appName.empty()) return fail(Error::InvalidUpdatePath);

  HM_TRY(removeInterruptedStages(io, appParent.get(), appName));
  removeAbandonedPartialPatches(io, selfExtraction.get());
  // Every writer of "self-extraction" holds the prepare lock: a temporary file of a
  // document write there is one whose run was cut.
  removeAbandonedDocumentTemporaries(io, selfExtraction.get());

  const std::string stageName = prepareStageName(appName, request.transaction_id);
  auto existing = io.statAt(appParent.get(), stageName);
  if (existing) return fail(Error::UpdateStageAlreadyExists);
  if (existing.error() != Error::FileNotFound) return fail(existing.error());

  HM_TRY_ASSIGN(auto context, makePrepareContext(io, request, std::move(selfExtraction), std::move(appParent)));
  Status outcome = prepareWithContext(context, cancel);
  if (!outcome) removePrepareStage(context);
  // The context's folders close here, then the lock, then the root handle.
  return outcome;
}

}  // namespace

void warnDeltaPreparationUnavailable(Error error) noexcept {
  try {
    std::string line = "Delta preparation unavailable (";
    line.append(errorName(error)).append("); streaming the full update.");
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

Status prepareUpdate(FileSystem& io, const Environment& environment, std::string_view requestPath,
                     CancellationToken* cancel) {
  try {
    return prepareUnguarded(io, environment, requestPath, cancel);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm

namespace hm {

Status runPrepareUpdate(const Platform& platform, const PrepareUpdateCommand& command,
                        const Environment& environment) {
  return prepareUpdate(platform.fs, environment, command.requestPath);
}

}  // namespace hm
