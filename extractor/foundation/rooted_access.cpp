// Rooted access: one folder handle at a time below a root, never following a link.

#include "extractor/foundation/rooted_access.h"

#include <algorithm>
#include <cstdint>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

std::string_view archivePathLeaf(std::string_view path) noexcept {
  const std::size_t lastSlash = path.rfind('/');
  return lastSlash == std::string_view::npos ? path : path.substr(lastSlash + 1);
}

Result<UniqueFileHandle> openArchiveParentDir(FileSystem& io, FileHandle root,
                                              std::string_view path, bool create) {
  HM_TRY(validateArchivePath(path));
  std::size_t lastSlash = path.rfind('/');
  // Without a folder on the way the result is a fresh handle on the root itself.
  if (lastSlash == std::string_view::npos) return openDirectoryOwned(io, root, ".");
  // The walk only ever closes handles it opened itself, so the caller's root is never
  // consumed; the first folder is opened straight below it.
  UniqueFileHandle current;
  std::string_view folders = path.substr(0, lastSlash);
  while (!folders.empty()) {
    std::size_t cut = folders.find('/');
    std::string_view component = folders.substr(0, cut);
    folders = cut == std::string_view::npos ? std::string_view{} : folders.substr(cut + 1);
    FileHandle below = current ? current.get() : root;
    // Opening first and making the folder only when it is missing gives the same outcome
    // as making it first, at one call per existing folder instead of three.
    auto next = openDirectoryOwned(io, below, component);
    if (!next && create && next.error() == Error::FileNotFound) {
      auto made = io.makeDirectory(below, component);
      if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
      next = openDirectoryOwned(io, below, component);
    }
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return current;
}

Result<UniqueFileHandle> openArchiveFile(FileSystem& io, FileHandle root, std::string_view path) {
  HM_TRY_ASSIGN(auto parent, openArchiveParentDir(io, root, path, false));
  HM_TRY_ASSIGN(auto file, openFileOwned(io, parent.get(), archivePathLeaf(path), {.access = FileAccess::read}));
  HM_TRY_ASSIGN(auto st, io.stat(file.get()));
  if (st.kind != FileKind::file) return fail(Error::NotRegularFile);
  return file;
}

Result<std::string> readArchiveDocument(FileSystem& io, FileHandle root, std::string_view path,
                                        std::uint64_t cap) {
  HM_TRY_ASSIGN(auto parent, openArchiveParentDir(io, root, path, false));
  return readRegularFile(io, parent.get(), archivePathLeaf(path),
                         {.maxBytes = static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX)),
                          .folder = Error::NotRegularFile,
                          .notRegularFile = Error::NotRegularFile,
                          .tooLarge = Error::UpdateDocumentTooLarge});
}

}  // namespace hm
