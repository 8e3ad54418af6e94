/*
 * Replaces a recipe document on disk in one step, streaming its JSON into the file that
 * replaceDocumentAtomically hands over.
 */
#include "extractor/archive/recipe_file.h"

#include <new>

#include "extractor/archive/file_streams.h"
#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {

Status writeRecipeFile(FileSystem& fs, FileHandle folder, std::string_view path,
                       const Recipe& recipe) {
  try {
    HM_TRY_ASSIGN(auto parent, openArchiveParentDir(fs, folder, path, false));
    std::string_view name = archivePathLeaf(path);
    auto existing = fs.statAt(parent.get(), name);
    // Only a regular file or a missing entry may be replaced; another stat failure ends the call
    // before anything is written.
    if (existing) {
      if (existing->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
    } else if (existing.error() != Error::FileNotFound) {
      return fail(existing.error());
    }
    // The document goes out through a 16 KiB buffer as the writer produces it.
    return replaceDocumentAtomically(fs, parent.get(), name, [&](FileHandle file) -> Status {
      FileByteWriter out(fs, file, 16384);
      HM_TRY(writeRecipeJson(recipe, out));
      // The last buffered bytes go out here, and a failure must reach the replacement so that it
      // is not carried through.
      return out.finish();
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
