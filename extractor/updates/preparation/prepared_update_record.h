#pragma once
// The prepared-update record of one preparation run's prepared stage, built from the run's
// context.

#include <string>

#include "extractor/foundation/error.h"
#include "extractor/updates/preparation/prepare_context.h"
#include "extractor/updates/prepared_update/prepared_update.h"

namespace hm {

// The record describing the context's prepared stage: identity and `artifact_file` from the
// request, `staging_path` = the context's prepared path, `recipe_path` = the context's
// recipe path, and `recipe_sha256` hashed from that file read through the context's
// self-extraction folder.
// Errors: `RecipeTooLarge` (above 128 MiB), `FileSizeMismatch` (the file changed while it
// was hashed), `NotRegularFile`, the file layer's errors, `OutOfMemory`.
Result<PreparedUpdate> buildPreparedUpdate(const PrepareContext& context);

// The same record for a recipe whose bytes the run has read already and whose SHA-256 (64
// lower-case hexadecimal digits) is `recipeSha256`. Errors: `OutOfMemory`.
Result<PreparedUpdate> buildPreparedUpdate(const PrepareContext& context, std::string recipeSha256);

}  // namespace hm
