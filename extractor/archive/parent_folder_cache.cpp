/*
 * Keeps one parent folder open between lookups and walks from the root only when the folder part
 * of the path changes.
 */
#include "extractor/archive/parent_folder_cache.h"

#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

Result<FileHandle> ParentFolderCache::parentOf(std::string_view path) {
  // Checked on every call, since a cache hit skips the walk.
  HM_TRY(validateArchivePath(path));
  std::size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  // The handle is tested too, because entries directly below the root have an empty folder path,
  // as does a fresh cache.
  if (folder_ && folder == folderPath_) return folder_.get();
  // Dropped before the walk, so a failed open leaves no folder that could be matched later.
  folder_.reset();
  auto opened = openArchiveParentDir(fs_, root_, path, create_);
  if (!opened) return fail(opened.error());
  folder_ = std::move(*opened);
  folderPath_.assign(folder);
  return folder_.get();
}

Result<UniqueFileHandle> ParentFolderCache::openFile(std::string_view path) {
  auto parent = parentOf(path);
  if (!parent) return fail(parent.error());
  auto file = openFileOwned(fs_, *parent, archiveBaseName(path));
  if (!file) return fail(file.error());
  auto info = fs_.stat(file->get());
  if (!info) return fail(info.error());
  if (info->kind != FileKind::file) return fail(Error::NotRegularFile);
  return file;
}

}  // namespace hm
