// Rooted access: one folder handle at a time below a root, never following a link.

#include "extractor/foundation/rooted_access.h"

#include <array>
#include <new>
#include <span>
#include <stdexcept>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {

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
  std::size_t lastSlash = path.rfind('/');
  std::string_view base = lastSlash == std::string_view::npos ? path : path.substr(lastSlash + 1);
  HM_TRY_ASSIGN(auto file, openFileOwned(io, parent.get(), base, {.access = FileAccess::read}));
  HM_TRY_ASSIGN(auto st, io.stat(file.get()));
  if (st.kind != FileKind::file) return fail(Error::NotRegularFile);
  return file;
}

Result<std::string> readArchiveDocument(FileSystem& io, FileHandle root, std::string_view path,
                                        std::uint64_t cap) {
  HM_TRY_ASSIGN(auto file, openArchiveFile(io, root, path));
  HM_TRY_ASSIGN(auto st, io.stat(file.get()));
  if (st.size > cap) return fail(Error::UpdateDocumentTooLarge);
  try {
    // The size from the stat is read in large pieces straight into the result (recipes
    // reach 128 MiB); whatever the file grew by since is then read on, still under the cap.
    std::string content(static_cast<std::size_t>(st.size), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
      HM_TRY_ASSIGN(auto got, io.read(file.get(), std::as_writable_bytes(std::span<char>(content).subspan(filled))));
      if (got == 0) break;
      filled += got;
    }
    content.resize(filled);
    std::array<std::byte, 4096> buffer;
    for (;;) {
      HM_TRY_ASSIGN(auto got, io.read(file.get(), buffer));
      if (got == 0) break;
      if (content.size() + got > cap) return fail(Error::StreamTooLong);
      content.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
    return content;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
