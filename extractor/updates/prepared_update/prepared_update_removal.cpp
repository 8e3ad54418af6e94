// Removing a prepared update, what points at the stage first.

#include "extractor/updates/prepared_update/prepared_update_removal.h"

#include <new>

#include "extractor/updates/prepared_update/prepared_update.h"

namespace hm {
namespace {

Status removeFileIfPresent(FileSystem& fs, FileHandle dir, std::string_view name) {
  Status removed = fs.remove(dir, name);
  if (!removed && removed.error() != Error::FileNotFound) return removed;
  return {};
}

}  // namespace

Status removePreparedUpdate(FileSystem& fs, const PreparedUpdateParts& parts) {
  try {
    if (parts.document) HM_TRY(removeFileIfPresent(fs, parts.selfExtraction, kPreparedUpdateFileName));
    if (parts.recipe) HM_TRY(removeFileIfPresent(fs, parts.selfExtraction, *parts.recipe));
    auto stage = fs.statAt(parts.stageParent, parts.stage);
    if (!stage) {
      if (stage.error() == Error::FileNotFound || stage.error() == Error::NotDir) return {};
      return fail(stage.error());
    }
    if (stage->kind != FileKind::directory) return fail(Error::InvalidUpdateStage);
    return removeTree(fs, parts.stageParent, parts.stage);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
