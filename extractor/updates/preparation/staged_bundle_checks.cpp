// Judging the stage of an update preparation and removing it.

#include "extractor/updates/preparation/staged_bundle_checks.h"

#include <new>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/updates/preparation/prepare_request.h"

namespace hm {
namespace {

// The stage holds exactly one entry: a folder named exactly like the recipe's root.
Status checkStageHoldsOnlyRoot(FileSystem& io, FileHandle stage, std::string_view rootName) {
  HM_TRY_ASSIGN(auto listing, io.listDirectory(stage));
  DirEntry entry;
  HM_TRY_ASSIGN(auto first, (listing)->next(entry));
  if (!first || entry.kind != FileKind::directory || entry.name != rootName) {
    return fail(Error::InvalidUpdateStage);
  }
  HM_TRY_ASSIGN(auto second, (listing)->next(entry));
  if (second) return fail(Error::InvalidUpdateStage);
  return {};
}

enum class TreeCheck { none, full, recordedHere };

Result<VersionMetadata> inspectUnguarded(PrepareContext& context, std::string_view stageName,
                                         const Recipe& recipe, TreeCheck check) {
  const bool verify = check != TreeCheck::none;
  FileSystem& io = context.fs();
  const PrepareRequest& request = context.req();

  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(io, context.app_parent.get(), stageName,
                                  OpenDirOptions{.listing = true}));
  HM_TRY(checkStageHoldsOnlyRoot(io, stage.get(), recipe.root));

  HM_TRY_ASSIGN(auto root, openDirectoryOwned(io, stage.get(), recipe.root, OpenDirOptions{.listing = verify}));
  if (verify) HM_TRY(verifyStagedTree(io, recipe, root.get(), check == TreeCheck::recordedHere));

  return readPreparedBuild(io, root.get(), request.identifier, request.channel);
}

}  // namespace

Result<VersionMetadata> inspectStagedBundle(PrepareContext& context, std::string_view stageName,
                                            const Recipe& recipe, bool verify) {
  try {
    return inspectUnguarded(context, stageName, recipe, verify ? TreeCheck::full : TreeCheck::none);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<VersionMetadata> inspectRecordedStage(PrepareContext& context, std::string_view stageName,
                                             const Recipe& recipe) {
  try {
    return inspectUnguarded(context, stageName, recipe, TreeCheck::recordedHere);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status checkStagedTarget(const PrepareContext& context, const VersionMetadata& staged,
                         const Recipe& recipe) {
  const PrepareRequest& request = context.req();
  if (staged.hash != request.hash || staged.version != request.version) {
    return fail(Error::InvalidUpdateIdentity);
  }
  if (request.tar_size && recipe.archive_size != *request.tar_size) {
    return fail(Error::ArchiveSizeMismatch);
  }
  if (request.tar_sha256 && recipe.archive_sha256 != *request.tar_sha256) {
    return fail(Error::ArchiveHashMismatch);
  }
  return {};
}

void removePrepareStage(PrepareContext& context) noexcept {
  if (!context.stage_created || context.io == nullptr) return;
  try {
    FileSystem& io = context.fs();
    auto stat = io.statAt(context.app_parent.get(), context.stage_name);
    if (!stat || stat->kind != FileKind::directory) return;
    if (removeTree(io, context.app_parent.get(), context.stage_name)) {
      context.stage_created = false;
    }
  } catch (...) {
    // Clean-up never changes the outcome of the run.
  }
}

}  // namespace hm
