// Prepared stages beside "app" as update application finds and removes them.

#include "extractor/updates/application/prepared_stage_cleanup.h"

#include <new>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/prepared_update/prepared_update_removal.h"

namespace hm {

// Any failure, running out of memory included, gives the same empty result as a document that does
// not match, so callers cannot tell them apart.
std::optional<std::string> describedPreparedStage(FileSystem& fs, std::string_view selfExtraction,
                                                  std::string_view app, std::string_view identifier,
                                                  std::string_view channel) noexcept {
  try {
    auto bytes = readRegularFile(fs, FileHandle{}, joinPath(selfExtraction, kPreparedUpdateFileName),
                                 {.maxBytes = kPreparedUpdateMaxBytes});
    if (!bytes) return std::nullopt;
    auto document = parsePreparedUpdateForApply(*bytes);
    // The hash is checked here because the stage name below is built from it.
    if (!document || !document->staging_path || !isBuildHash(document->hash) ||
        document->identifier != identifier || document->channel != channel) {
      return std::nullopt;
    }
    std::string stage = preparedStageName(app, document->hash);
    if (!equalsIgnoringAsciiCase(*document->staging_path, stage)) return std::nullopt;
    // Returns the path built from `app` and the hash, not the document's own spelling, which may
    // differ in case. `recoverInterruptedUpdate` compares the result byte for byte with a path it
    // joins itself.
    return stage;
  } catch (...) {
    return std::nullopt;
  }
}

Status removePreparedStageAt(FileSystem& fs, std::string_view selfExtraction, bool document,
                             std::optional<std::string_view> recipe, std::string_view stage) {
  try {
    auto stageParent = pathParent(stage);
    if (!stageParent) return fail(Error::InvalidUpdatePath);
    HM_TRY_ASSIGN(auto parent, openDirectoryOwned(fs, FileHandle{}, *stageParent));
    // Stays empty when neither the document nor a recipe is to go, so a `selfExtraction` folder
    // that cannot be opened does not keep the stage from being removed.
    UniqueFileHandle self;
    if (document || recipe) {
      HM_TRY_ASSIGN(self, openDirectoryOwned(fs, FileHandle{}, selfExtraction));
    }
    return removePreparedUpdate(fs, PreparedUpdateParts{.selfExtraction = self.get(),
                                                        .document = document,
                                                        .recipe = recipe,
                                                        .stageParent = parent.get(),
                                                        .stage = pathLeaf(stage)});
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void removePlanPreparedStage(const UpdatePlan& plan, bool applied, FileSystem& fs) noexcept {
  try {
    // A plan lacking either path is left alone: the recipe's folder is also where the document is
    // looked for.
    if (!plan.staging_path || !plan.recipe_path) return;
    auto selfExtraction = pathParent(*plan.recipe_path);
    if (!selfExtraction) return;
    const bool document = preparedUpdateMatchesPlan(*selfExtraction, kPreparedUpdateFileName, plan, fs);
    // With `applied` set and no matching document, nothing in the recipe's folder is touched and
    // only the stage goes. With `applied` unset, the recipe's file name is passed as a view into
    // the plan, which outlives the call.
    std::optional<std::string_view> recipe;
    if (!applied) recipe = pathLeaf(*plan.recipe_path);
    (void)removePreparedStageAt(fs, *selfExtraction, document, recipe, *plan.staging_path);
  } catch (...) {
  }
}

}  // namespace hm
