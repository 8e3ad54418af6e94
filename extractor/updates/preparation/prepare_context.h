#pragma once
// The state of one run of update preparation: the request it serves, the two folders every
// stage operation goes through, the names and paths of this run's stage, of the prepared
// stage and of the recipes, what earlier runs left that several steps judge, and whether
// the run currently owns a stage on disk.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/preparation/prepare_request.h"

namespace hm {

// The install root's folder of recipes, the prepared-update document, the archive cache and
// the temporary patch files.
inline constexpr std::string_view kSelfExtractionFolder = "self-extraction";

// The prepared-update document an earlier run left in "self-extraction": its bytes and their
// strict reading (an error when they are not such a document).
struct EarlierPreparedDocument {
  std::string bytes;
  Result<PreparedUpdate> parsed;
};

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

  // The parent of `app_bundle_path`, and its last component exactly as the request writes
  // it.
  std::string app_parent_path;
  std::string app_name;
  // "<app>.prepare-<transaction_id>" and the parent of `app_bundle_path` joined with it.
  std::string stage_name;
  std::string stage_path;
  // "<app>.prepared-<hash>" and the parent of `app_bundle_path` joined with it.
  std::string prepared_name;
  std::string prepared_path;
  // `channel_root` joined with "self-extraction".
  std::string self_extraction_path;
  // "<hash>.recipe.json", that joined with `self_extraction_path`, and the installed
  // version's "<base_hash>.recipe.json".
  std::string recipe_name;
  std::string recipe_path;
  std::string base_recipe_name;

  // The prepared-update document as the run found it, read once before the earlier prepared
  // updates are judged (`readEarlierPreparedUpdate`); none when there was none, and from
  // when this run has removed it.
  std::optional<EarlierPreparedDocument> earlier_document;

  // True while this run has made the stage and has neither removed it nor moved it to the
  // prepared name. Set by whoever makes the stage.
  bool stage_created = false;

  FileSystem& fs() const noexcept { return *io; }
  const PrepareRequest& req() const noexcept { return *request; }
};

// Builds the context for `request` (validated; borrowed) with the two open folders (taken
// over: closed when the context is destroyed, also on failure); no earlier document yet.
// `InvalidUpdatePath` when `app_bundle_path` has no parent or no last component;
// `OutOfMemory`.
Result<PrepareContext> makePrepareContext(FileSystem& io, const PrepareRequest& request,
                                          UniqueFileHandle selfExtraction,
                                          UniqueFileHandle appParent);

// The recipe file `recipeName` in the context's "self-extraction", read whole (up to
// 128 MiB). Errors: those of `readArchiveDocument`, FileNotFound included.
Result<std::string> readRecipeDocument(const PrepareContext& context, std::string_view recipeName);

// "<app>.prepare-" + transaction id.
std::string prepareStageName(std::string_view appName, std::string_view transactionId);

}  // namespace hm
