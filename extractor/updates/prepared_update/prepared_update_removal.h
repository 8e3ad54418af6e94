#pragma once
// Removing one prepared update from disk: the prepared-update document that points at a
// prepared stage and its recipe goes first, then the recipe, then the stage. Every cut of
// the removal so leaves either the whole update, or parts that nothing points at any
// more and that the sweeps of update preparation and application recognise by their
// names ("<app>.prepared-<hash>" beside "app", "<hash>.recipe.json" in
// "self-extraction"); never a document that points at a stage with files missing.

#include <optional>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// The parts of one prepared update, each a name of one component below its open folder
// (borrowed): the install root's "self-extraction" and the folder that holds "app".
struct PreparedUpdateParts {
  FileHandle selfExtraction;
  // Whether ".hollowmere-prepared-update.json" there describes this stage and goes too.
  bool document = false;
  // "<hash>.recipe.json" there; none when the recipe stays (it is the installed
  // version's).
  std::optional<std::string_view> recipe;
  FileHandle stageParent;
  std::string_view stage;
};

// Removes the document, then the recipe, then the stage's tree (not following links). An
// entry already gone counts as removed. The first other failure ends the removal and is
// returned, so that what stays is never pointed at by less than it was before; a stage
// that is not a folder is `InvalidUpdateStage` and stays.
Status removePreparedUpdate(FileSystem& fs, const PreparedUpdateParts& parts);

}  // namespace hm
