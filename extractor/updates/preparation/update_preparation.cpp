// Update preparation: request checks, the prepare lock, clean-up of what earlier runs left,
// staging by patches or by the full archive, verification and the prepared name.

#include "extractor/updates/preparation/update_preparation.h"

#include <new>
#include <optional>

#include "extractor/archive/recipe_file.h"
#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/interrupted_stage_sweep.h"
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

  HM_TRY(readEarlierPreparedUpdate(context));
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

  HM_TRY(writeRecipeFile(io, context.self_extraction.get(), context.recipe_name, r));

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

// What runs that died before their clean-up left: their stages, whatever their transaction,
// their partial downloads and the temporary files of their document writes. Then this
// run's stage must not be there.
Status removeWhatInterruptedRunsLeft(PrepareContext& context) {
  FileSystem& io = context.fs();
  HM_TRY(removeInterruptedStages(io, context.app_parent.get(), prepareStageName(context.app_name, ""),
                                 StageSweepMode::strict));
  removeAbandonedPartialPatches(io, context.self_extraction.get());
  // Every writer of "self-extraction" holds the prepare lock: a temporary file of a
  // document write there is one whose run was cut.
  removeAbandonedDocumentTemporaries(io, context.self_extraction.get());

  auto existing = io.statAt(context.app_parent.get(), context.stage_name);
  if (existing) return fail(Error::UpdateStageAlreadyExists);
  if (existing.error() != Error::FileNotFound) return fail(existing.error());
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
  HM_TRY_ASSIGN(auto context, makePrepareContext(io, request, std::move(selfExtraction), std::move(appParent)));
  HM_TRY(removeWhatInterruptedRunsLeft(context));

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

Status runPrepareUpdate(const Machine& machine, const PrepareUpdateCommand& command,
                        const Environment& environment) {
  return prepareUpdate(machine.fs, environment, command.requestPath);
}

}  // namespace hm
