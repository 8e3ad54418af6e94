#pragma once
// The state of one run of update preparation: the request it serves, the two folders every
// stage operation goes through, the names and paths of this run's stage and of the
// prepared stage, and whether the run currently owns a stage on disk.
// Free of windows.h.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/preparation/prepare_request.h"

namespace hm {

struct PrepareContext {
  FileSystem* io = nullptr;
  // The validated request; borrowed, outlives the context.
  const PrepareRequest* request = nullptr;

  // The install root's "self-extraction" folder (recipes, the prepared-update document,
  // the archive cache and temporary patch files).
  UniqueFileHandle self_extraction;
  // The parent folder of `app_bundle_path` (the install root, opened a second time);
  // every stage is made, listed, moved and deleted through it.
  UniqueFileHandle app_parent;

  // The last component of `app_bundle_path` exactly as the request writes it.
  std::string app_name;
  // "<app>.prepare-<transaction_id>" and the parent of `app_bundle_path` joined with it.
  std::string stage_name;
  std::string stage_path;
  // "<app>.prepared-<hash>" and the parent of `app_bundle_path` joined with it.
  std::string prepared_name;
  std::string prepared_path;

  // True while this run has made the stage and has neither removed it nor moved it to the
  // prepared name. Set by whoever makes the stage.
  bool stage_created = false;

  FileSystem& fs() const noexcept { return *io; }
  const PrepareRequest& req() const noexcept { return *request; }
};

// Builds the context for `request` (validated; borrowed) with the two open folders (taken
// over: closed when the context is destroyed, also on failure). `InvalidUpdatePath` when
// `app_bundle_path` has no parent or no last component; `OutOfMemory`.
Result<PrepareContext> makePrepareContext(FileSystem& io, const PrepareRequest& request,
                                          UniqueFileHandle selfExtraction,
                                          UniqueFileHandle appParent);

// "<app>.prepare-" + transaction id.
std::string prepareStageName(std::string_view appName, std::string_view transactionId);

}  // namespace hm
