#pragma once
// Judging and cleaning up the stage of an update preparation, whichever way it was filled
// (patch chain, full archive, or an earlier prepared stage being reused).

#include <string_view>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/updates/preparation/prepare_context.h"

namespace hm {

// Checks the stage `stageName` below the context's app-parent folder: it holds exactly one
// entry, a folder named exactly like `recipe.root`; with `verify`, that tree is proven to be
// exactly the recipe's (`verifyStagedTree`); and that folder holds a prepared build of the
// request's identifier and channel (`readPreparedBuild`: a well-formed hash and version, a
// regular "bin/launcher.exe"). Returns the staged bundle's version metadata.
// Errors: `InvalidUpdateStage`, `InvalidUpdateIdentity`, `NotRegularFile`, and those of
// the folder opens, the listing, `verifyStagedTree` and the version reader.
Result<VersionMetadata> inspectStagedBundle(PrepareContext& context, std::string_view stageName,
                                            const Recipe& recipe, bool verify);

// The same with the tree verified, for a stage whose recipe this run recorded while it
// unpacked the tree: the archive digest is then not computed again (verifyStagedTree).
Result<VersionMetadata> inspectRecordedStage(PrepareContext& context, std::string_view stageName,
                                             const Recipe& recipe);

// The staged build is the requested one: hash and version equal the request's
// (`InvalidUpdateIdentity`), the recipe's archive size equals `tar_size` when given
// (`ArchiveSizeMismatch`) and its SHA-256 equals `tar_sha256` when given
// (`ArchiveHashMismatch`).
Status checkStagedTarget(const PrepareContext& context, const VersionMetadata& staged,
                         const Recipe& recipe);

// Deletes this run's stage when the run made it (`stage_created`) and it is still a folder;
// clears the flag once the deletion succeeded. Never fails; touches nothing when the flag
// is clear.
void removePrepareStage(PrepareContext& context) noexcept;

}  // namespace hm
