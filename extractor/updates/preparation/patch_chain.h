#pragma once
// The delta route of update preparation: the installed version's exact tar is rebuilt in
// memory from the installed files and their recipe, the patch to the next version is
// downloaded and applied while its result is unpacked into the stage, and so on from the
// staged version until the stage carries the requested build (at most 64 patches). Also
// the archive cache of exact tars in "self-extraction" and its pruning.

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/archive/cancellation_token.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/updates/preparation/prepare_context.h"

namespace hm {

// The largest archive either route accepts (16 GiB), and the most patches one chain uses.
inline constexpr std::uint64_t kMaxUpdateArchiveBytes = 17179869184ULL;
inline constexpr unsigned kMaxPatchChainSteps = 64;

// Stages the requested build through patches, starting from the installed version
// (`base_hash`, whose recipe or cached tar must be in "self-extraction"). Returns the new
// version's recipe, recorded while its tar was unpacked. Makes the stage itself and sets
// `stage_created`; on failure the stage may remain for the caller to remove.
// Errors: UpdatePatchCycle, UpdatePatchChainTooLong, UpdateArchiveTooLarge,
// ArchiveSizeMismatch, ArchiveHashMismatch, InvalidUpdateIdentity, InvalidUpdatePath,
// InvalidUpdateStage, PathAlreadyExists (a partial patch of this transaction and step is
// left over), IncompleteUpdatePatch, NotRegularFile, Canceled, OutOfMemory, and those of
// the recipe, tar, rebuild, address, download and patch code.
Result<ParsedRecipe> stageViaPatchChain(PrepareContext& context,
                                        CancellationToken* cancel = nullptr);

// "<hash>.tar": the exact tar of one version kept in "self-extraction".
std::string archiveCacheFileName(std::string_view hash);

// ".patch-<transaction id>-<step>.partial": the downloaded patch of one chain step.
std::string partialPatchFileName(std::string_view transactionId, unsigned step);

// Whether `name` is a partial patch download of any transaction, as partialPatchFileName
// names them (32 lower-case hexadecimal digits, a step below the chain's limit).
bool isPartialPatchFileName(std::string_view name) noexcept;

// Deletes the partial patch downloads of every transaction from "self-extraction": a
// preparation killed during its download leaves one. Call only under the prepare lock,
// which proves that no running preparation owns any. Best effort: a file that cannot be
// deleted is named in a warning and left; folders and links are left alone.
void removeAbandonedPartialPatches(FileSystem& io, FileHandle selfExtraction) noexcept;

// Deletes every cached tar in "self-extraction" but the installed version's: regular files
// named by 1 to 13 bytes of 0-9 and a-z followed by ".tar", other than "<base_hash>.tar".
// Other names, folders and links are left alone. The first failed deletion is returned.
Status pruneArchiveCache(PrepareContext& context);

// "Could not remove obsolete update archives: <Name>" on standard error.
void warnArchivePruneFailed(Error error) noexcept;

}  // namespace hm
