/*
 * Opens files by archive path below one root, walking from the root again only when the parent
 * folder differs from the last one.
 */
#include "extractor/archive/parent_folder_cache.h"

#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

Result<FileHandle> ParentFolderCache::parentOf(std::string_view path) {
  HM_TRY(validateArchivePath(path));
  std::size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  // A top-level path has an empty folder text, so folder_ must be tested too, or it would match
  // before anything is open.
  if (folder_ && folder == folderPath_) return folder_.get();
  // Reset before opening: a failed open then leaves no stale handle.
  folder_.reset();
  HM_TRY_ASSIGN(auto opened, openArchiveParentDir(fs_, root_, path, create_));
  folder_ = std::move(opened);
  folderPath_.assign(folder);
  return folder_.get();
}

Result<UniqueFileHandle> ParentFolderCache::openFile(std::string_view path) {
  HM_TRY_ASSIGN(auto parent, parentOf(path));
  HM_TRY_ASSIGN(auto file, openFileOwned(fs_, parent, archiveBaseName(path)));
  HM_TRY_ASSIGN(auto info, fs_.stat(file.get()));
  if (info.kind != FileKind::file) return fail(Error::NotRegularFile);
  return file;
}

}  // namespace hm
