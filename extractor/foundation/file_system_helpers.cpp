// Helpers over any `FileSystem`: owned handles, full reads, folder walks, tree removal
// and buffered writing. The same code runs over the NT file layer and
// over the in-memory file system of the tests.

#include "extractor/foundation/native_files.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hm {

Result<UniqueFileHandle> openDirectoryOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                            const OpenDirOptions& options) {
  HM_TRY_ASSIGN(auto handle, fs.openDirectory(dir, name, options));
  return UniqueFileHandle(fs, handle);
}

Result<UniqueFileHandle> openFileOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                       const OpenFileOptions& options) {
  HM_TRY_ASSIGN(auto handle, fs.openFile(dir, name, options));
  return UniqueFileHandle(fs, handle);
}

Result<UniqueFileHandle> createFileOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                         const CreateFileOptions& options) {
  HM_TRY_ASSIGN(auto handle, fs.createFile(dir, name, options));
  return UniqueFileHandle(fs, handle);
}

Result<std::size_t> readFullAt(FileSystem& fs, FileHandle file, std::uint64_t offset,
                               std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    HM_TRY_ASSIGN(auto got, fs.readAt(file, offset + done, buffer.subspan(done)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

namespace {

// Deletes everything inside the open folder `dir`, depth first. Links are removed
// themselves; only real folders are entered.
Status removeFolderContent(FileSystem& fs, FileHandle dir, int depth) {
  // A tree deeper than any real install is refused rather than exhausting the stack.
  if (depth > 512) return fail(Error::NameTooLong);
  std::vector<DirEntry> entries;
  HM_TRY(forEachDirectoryEntry(fs, dir, [&](const DirEntry& entry) -> Result<bool> {
    entries.push_back(entry);
    return true;
  }));
  for (const auto& entry : entries) {
    if (entry.kind == FileKind::directory) {
      HM_TRY_ASSIGN(auto child, openDirectoryOwned(fs, dir, entry.name, {.listing = true}));
      // Listing reports a link's kind from its own attributes; a stat of the open handle
      // is the authority before anything inside is deleted.
      HM_TRY_ASSIGN(auto st, fs.stat(child.get()));
      if (st.kind == FileKind::directory) HM_TRY(removeFolderContent(fs, child.get(), depth + 1));
    }
    auto removed = fs.remove(dir, entry.name);
    if (!removed && removed.error() != Error::FileNotFound) return removed;
  }
  return {};
}

}  // namespace

Status forEachDirectoryEntry(FileSystem& fs, FileHandle dir,
                             const std::function<Result<bool>(const DirEntry&)>& visit) {
  HM_TRY_ASSIGN(auto listing, fs.listDirectory(dir));
  DirEntry entry;
  for (;;) {
    HM_TRY_ASSIGN(auto more, listing->next(entry));
    if (!more) return {};
    HM_TRY_ASSIGN(auto goOn, visit(entry));
    if (!goOn) return {};
  }
}

Result<bool> isEmptyDirectory(FileSystem& fs, FileHandle dir, std::string_view name) {
  HM_TRY_ASSIGN(auto st, fs.statAt(dir, name));
  if (st.kind != FileKind::directory) return false;
  HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, dir, name, {.listing = true}));
  bool empty = true;
  HM_TRY(forEachDirectoryEntry(fs, folder.get(), [&empty](const DirEntry&) -> Result<bool> {
    empty = false;
    return false;
  }));
  return empty;
}

Status removeTree(FileSystem& fs, FileHandle dir, std::string_view name) {
  HM_TRY_ASSIGN(auto st, fs.statAt(dir, name));
  if (st.kind == FileKind::directory) {
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, dir, name, {.listing = true}));
    HM_TRY(removeFolderContent(fs, folder.get(), 0));
  }
  return fs.remove(dir, name);
}

Status BufferedFileWriter::write(std::span<const std::byte> bytes) {
  if (buffer_.empty()) return fs_.write(file_, bytes);
  while (!bytes.empty()) {
    if (used_ == 0 && bytes.size() >= buffer_.size()) {
      // Large pieces go straight to the file without a copy.
      std::size_t whole = bytes.size() - bytes.size() % buffer_.size();
      HM_TRY(fs_.write(file_, bytes.first(whole)));
      bytes = bytes.subspan(whole);
      continue;
    }
    std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), take);
    used_ += take;
    bytes = bytes.subspan(take);
    if (used_ == buffer_.size()) HM_TRY(finish());
  }
  return {};
}

Status BufferedFileWriter::finish() {
  if (used_ == 0) return {};
  std::size_t n = used_;
  used_ = 0;
  return fs_.write(file_, std::span<const std::byte>(buffer_.data(), n));
}

}  // namespace hm
