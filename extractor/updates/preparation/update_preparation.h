#pragma once
// Update preparation ("--prepare-update"): turns a prepare request into a verified copy of
// the new version's bundle beside the installed "app" folder, named
// "<app>.prepared-<hash>", with its recipe and the prepared-update document in
// "self-extraction".

#include <string_view>

#include "extractor/archive/cancellation_token.h"
#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// The whole run for the request at `requestPath` (canonical absolute). `cancel`, when
// given, stops the run between patch steps and inside downloads with Canceled.
// Errors: those of the request checks, InvalidUpdateLock, UpdatePreparationBusy,
// InvalidUpdatePath, InvalidInterruptedUpdateStage, UpdateStageAlreadyExists,
// InvalidOrphanedUpdateStage, InvalidUpdateStage, InvalidUpdateIdentity,
// ArchiveSizeMismatch, ArchiveHashMismatch, Canceled, and those of the full-archive
// download and the earlier-prepared-update checks. A failed run leaves no stage of its own.
Status prepareUpdate(FileSystem& io, const Environment& environment, std::string_view requestPath,
                     CancellationToken* cancel = nullptr);

// "Delta preparation unavailable (<Name>); streaming the full update."
void warnDeltaPreparationUnavailable(Error error) noexcept;

}  // namespace hm
