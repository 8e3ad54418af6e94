#include "extractor/archive/recipe_file.h"

#include <new>
#include <string>

#include "extractor/archive/file_streams.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/secure_random.h"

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

    std::string tempName;
    UniqueFileHandle temp;
    for (;;) {
      HM_TRY_ASSIGN(auto random, secureRandomHex(8));
      CreateFileOptions options;
      options.mode = CreateMode::exclusive;
      options.access = FileAccess::write;
      auto created = createFileOwned(fs, parent.get(), random, options);
      if (created) {
        tempName = std::move(random);
        temp = std::move(*created);
        break;
      }
      if (created.error() != Error::PathAlreadyExists) return fail(created.error());
    }

    Status written = writeDocument(fs, temp.get(), recipe);
    temp.reset();
    if (written) written = fs.rename(parent.get(), tempName, parent.get(), name, true);
    if (!written) {
      (void)fs.remove(parent.get(), tempName);
      return written;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
