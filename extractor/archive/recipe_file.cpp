#include "extractor/archive/recipe_file.h"

#include <new>
#include <string>

#include "extractor/archive/file_streams.h"
#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {

namespace {

std::string_view lastComponent(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes the document into the temporary file through a 16 KiB buffer.
Status writeDocument(FileSystem& fs, FileHandle file, const Recipe& recipe) {
  FileByteWriter out(fs, file, 16384);
  HM_TRY(writeRecipeJson(recipe, out));
  HM_TRY(out.finish());
  return fs.flush(file);
}

}  // namespace

Status writeRecipeFile(FileSystem& fs, FileHandle folder, std::string_view path,
                       const Recipe& recipe) {
  try {
    HM_TRY_ASSIGN(auto parent, openArchiveParentDir(fs, folder, path, false));
    std::string_view name = lastComponent(path);
    auto existing = fs.statAt(parent.get(), name);
    if (existing) {
      if (existing->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
    } else if (existing.error() != Error::FileNotFound) {
      return fail(existing.error());
    }

    HM_TRY_ASSIGN(auto temp, createDocumentTemporary(fs, parent.get()));
    Status written = writeDocument(fs, temp.file.get(), recipe);
    temp.file.reset();
    if (written) written = fs.rename(parent.get(), temp.name, parent.get(), name, true);
    if (!written) {
      (void)fs.remove(parent.get(), temp.name);
      return written;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
