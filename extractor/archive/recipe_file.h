#pragma once
// Writing a recipe document to disk by atomic replacement.

#include <string_view>

#include "extractor/archive/recipe.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Writes the recipe's document to `path` (an archive-style path below `folder`) through a
// temporary file in the same folder renamed over it; on failure the file at `path` is
// left as it was. An existing entry at `path` that is not a regular file fails with
// InvalidUpdatePath. Does not validate the recipe.
Status writeRecipeFile(FileSystem& fs, FileHandle folder, std::string_view path,
                       const Recipe& recipe);

}  // namespace hm
