#pragma once
// What an earlier update preparation may have left in the install root: a prepared stage
// with its recipe and ".hollowmere-prepared-update.json" for a version that is now
// obsolete, or the prepared stage of the very version now requested. Both are handled
// under the prepare lock before anything new is staged.

#include "extractor/foundation/error.h"
#include "extractor/updates/preparation/prepare_context.h"

namespace hm {

// Reads ".hollowmere-prepared-update.json" (up to 64 KiB) into the context's
// `earlier_document`, once, for the steps below: each judges it as it was found, and a step
// that removes it takes it from the context. A missing document leaves none. Errors: those
// of reading it (UpdateDocumentTooLarge among them), OutOfMemory.
Status readEarlierPreparedUpdate(PrepareContext& context);

// Removes an obsolete prepared update (a well-formed document of schema 2 whose hash is
// neither the installed nor the requested one) of this install: the document must name
// this install's identifier, channel, platform and architecture and the stage and recipe
// its hash implies (`InvalidPreparedUpdate`, nothing deleted). A missing document, or one
// the strict reader refuses, is left alone. The document goes first, then the recipe,
// then the stage. An existing stage is verified against the recipe first; one that does
// not hold up (files missing, the recipe not the document's) is named in a warning and
// goes all the same, since it could never be applied. Errors: InvalidPreparedUpdate,
// InvalidUpdateStage (a stage that is not a folder), OutOfMemory and the errors of reading
// the recipe and deleting.
Status discardObsoletePreparedUpdate(PrepareContext& context);

// Deletes the prepared stages "<app>.prepared-<hash>" beside "app" that nothing will take
// up: those no prepared-update document describes (their document was removed, or the
// stage was left by a failed clean-up), the installed version's (its build is "app" by
// now), and empty ones (a cut after the build moved out of it). The requested version's
// stage is kept exactly while its recipe is there to verify it for reuse. A document that
// describes a stage removed here goes first. Then deletes the recipes "<hash>.recipe.json"
// of every version but the installed, the requested and the described one. Nothing is
// removed while a document exists that cannot be parsed. A stage or recipe that cannot be
// deleted (a file held open in it) is named in a warning and left for a later run, unless
// it is the requested version's stage, which would block this one. Errors: those of
// listing, and of deleting the requested version's stage.
Status removeOrphanedPreparedStages(PrepareContext& context);

// What became of an existing prepared stage of the requested version.
enum class PreparedStageReuse {
  reused,     // verified again and described by a fresh document: the preparation is done
  discarded,  // it did not hold up and is gone: the version is to be prepared afresh
};

// Verifies the existing prepared stage of the requested hash again from scratch and
// describes it with a fresh document, instead of downloading the version again. Call only
// when the prepared name exists as a folder. Writes no recipe and moves no folder. A stage
// that fails the verification (its recipe missing or not the document's, the tree not the
// recipe's, another build) is named in a warning and removed, after the document that
// describes it and its recipe (the installed version's recipe stays). The fresh document
// carries the digest of the recipe bytes read for the verification. Errors: MissingField,
// DuplicateField, UnexpectedToken and the reader's errors (the document is not one),
// OutOfMemory, and those of removing a stage that failed and writing the document.
Result<PreparedStageReuse> reusePreparedStage(PrepareContext& context);

}  // namespace hm
