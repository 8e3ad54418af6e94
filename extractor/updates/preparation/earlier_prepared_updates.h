#pragma once
// What an earlier update preparation may have left in the install root: a prepared stage
// with its recipe and ".hollowmere-prepared-update.json" for a version that is now
// obsolete, or the prepared stage of the very version now requested. Both are handled
// under the prepare lock before anything new is staged. Free of windows.h.

#include "extractor/foundation/error.h"
#include "extractor/updates/preparation/prepare_context.h"

namespace hm {

// Removes an obsolete prepared update (a well-formed document of schema 2 whose hash is
// neither the installed nor the requested one), but only after proving that the document,
// its recipe file and its stage belong together and to this install. A missing or
// unreadable-as-JSON document is left alone. When the stage or the recipe is missing, the
// update can never be applied: the rest of it (stage, recipe, document) is deleted. Errors: InvalidPreparedUpdate,
// PreparedRecipeHashMismatch, the errors of reading, parsing the recipe, inspecting the
// stage and deleting.
Status discardObsoletePreparedUpdate(PrepareContext& context);

// Deletes the prepared stages "<app>.prepared-<hash>" beside "app" that no prepared-update
// document describes (their document was removed, or the stage was left by a failed
// clean-up). The requested version's stage is kept exactly while its recipe is there to
// verify it for reuse. Nothing is removed while a document exists that cannot be parsed.
// A stage that cannot be deleted (a file held open in it) is named in a warning and left
// for a later run, unless it is the requested version's, which would block this one.
// Errors: those of reading the document and listing, and of deleting the requested
// version's stage.
Status removeOrphanedPreparedStages(PrepareContext& context);

// Verifies the existing prepared stage of the requested hash again from scratch and
// describes it with a fresh document, instead of downloading the version again. Call only
// when the prepared name exists as a folder. Writes no recipe and moves no folder.
// Errors: InvalidPreparedUpdate, PreparedRecipeHashMismatch, MissingField,
// DuplicateField, UnexpectedToken, InvalidUpdateIdentity, ArchiveSizeMismatch,
// ArchiveHashMismatch, and those of reading, inspecting and writing.
Status reusePreparedStage(PrepareContext& context);

}  // namespace hm
