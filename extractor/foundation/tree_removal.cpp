#include "extractor/foundation/tree_removal.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/parallel_work.h"

namespace hm {

namespace {

// One deletion, in the order a depth-first deletion makes them: a folder comes after
// everything in it.
struct Removal {
  FileHandle parent;
  std::string name;
  std::size_t folder;  // the folder's own handle in `folders`, or npos for anything else
};

constexpr std::size_t kNotFolder = static_cast<std::size_t>(-1);

class TreeRemoval {
 public:
  explicit TreeRemoval(FileSystem& fs) : fs_(fs) {}

  // Lists the folder's content depth first; stops at the first failure, keeping what was
  // listed before it.
  Status collect(FileHandle dir, int depth) {
    if (depth > 512) return fail(Error::NameTooLong);
    std::vector<DirEntry> entries;
    HM_TRY(forEachDirectoryEntry(fs_, dir, [&](const DirEntry& entry) -> Result<bool> {
      entries.push_back(entry);
      return true;
    }));
    for (const DirEntry& entry : entries) {
      std::size_t own = kNotFolder;
      if (entry.kind == FileKind::directory) {
        HM_TRY_ASSIGN(auto child, openDirectoryOwned(fs_, dir, entry.name, {.listing = true}));
        // The listing reports a link by its own attributes; the open handle decides.
        HM_TRY_ASSIGN(auto st, fs_.stat(child.get()));
        if (st.kind == FileKind::directory) {
          folders_.push_back(std::move(child));
          own = folders_.size() - 1;
          HM_TRY(collect(folders_[own].get(), depth + 1));
        }
      }
      removals_.push_back(Removal{dir, entry.name, own});
    }
    return {};
  }

  // Deletes what was collected: the files on several threads, then the folders in order,
  // each only when no earlier deletion failed.
  Status removeCollected(unsigned threads) {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < removals_.size(); ++i) {
      if (removals_[i].folder == kNotFolder) files.push_back(i);
    }
    std::size_t failedFile = files.size();
    Status filesRemoved = forEachIndexInOrderOfFailure(
        files.size(), threads, [] { return 0; },
        [&](int&, std::size_t i) { return removeOne(removals_[files[i]]); }, &failedFile);
    // A folder goes only when everything a one-thread deletion would have met before it
    // went too.
    const std::size_t end = failedFile < files.size() ? files[failedFile] : removals_.size();
    for (std::size_t i = 0; i < end; ++i) {
      Removal& removal = removals_[i];
      if (removal.folder == kNotFolder) continue;
      folders_[removal.folder].reset();
      HM_TRY(removeOne(removal));
    }
    return filesRemoved;
  }

 private:
  Status removeOne(const Removal& removal) {
    auto removed = fs_.remove(removal.parent, removal.name);
    if (!removed && removed.error() != Error::FileNotFound) return removed;
    return {};
  }

  FileSystem& fs_;
  std::vector<UniqueFileHandle> folders_;
  std::vector<Removal> removals_;
};

}  // namespace

Status removeTreeOnThreads(FileSystem& fs, FileHandle dir, std::string_view name, unsigned threads) {
  try {
    HM_TRY_ASSIGN(auto st, fs.statAt(dir, name));
    if (st.kind == FileKind::directory) {
      HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, dir, name, {.listing = true}));
      TreeRemoval removal(fs);
      Status collected = removal.collect(folder.get(), 0);
      HM_TRY(removal.removeCollected(threads));
      HM_TRY(collected);
    }
    return fs.remove(dir, name);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
