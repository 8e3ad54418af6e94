#pragma once
// Reaching entries below a tree's top-level folder handle the same way the rooted
// access functions do (one folder at a time, never following a link), but keeping the
// folder of the previous entry open: archives and recipes list a folder's entries
// together, so most entries need no walk from the top.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

class ParentFolderCache {
 public:
  ParentFolderCache(FileSystem& fs, FileHandle root, bool create) noexcept
      : fs_(fs), root_(root), create_(create) {}

  // The folder holding `path` (an archive path); valid until the next call or reset().
  Result<FileHandle> parentOf(std::string_view path);

  // A read-only handle on the regular file at `path` (NotRegularFile for anything else),
  // as openArchiveFile gives it.
  Result<UniqueFileHandle> openFile(std::string_view path);

  void reset() noexcept { folder_.reset(); }

 private:
  FileSystem& fs_;
  FileHandle root_;
  bool create_;
  UniqueFileHandle folder_;
  std::string folderPath_;
};

// The last component of an archive path.
inline std::string_view archiveBaseName(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace hm
