#include <memory>
#include <new>
#include <string>
#include <vector>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/file_prefetch.h"
#include "extractor/archive/parent_folder_cache.h"
#include "extractor/archive/path_tables.h"
#include "extractor/foundation/parallel_work.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {

namespace {

// A hard link is just another name of a regular file, so on disk it cannot be told from a file by
// kind; checkHardLink does the rest.
bool kindMatches(EntryKind expected, FileKind actual) noexcept {
  switch (expected) {
    case EntryKind::file:
    case EntryKind::hardlink:
      return actual == FileKind::file;
    case EntryKind::directory:
      return actual == FileKind::directory;
    case EntryKind::symlink:
      return actual == FileKind::symlink;
  }
  return false;
}

Status checkHardLink(FileSystem& fs, FileHandle root, const RecipeEntry& entry,
                     const FileStat& linkStat, const ExactPathMap<std::size_t>& table,
                     const Recipe& recipe) {
  auto found = table.find(*entry.link_target);
  if (found == table.end()) return fail(Error::InvalidLinkTarget);
  const RecipeEntry& target = recipe.entries[found->second];
  HM_TRY_ASSIGN(auto own, openArchiveFile(fs, root, entry.path));
  HM_TRY_ASSIGN(auto digest, hashOpenFileHex(fs, own.get(), target.size));
  if (!target.sha256 || digest != *target.sha256) return fail(Error::FileHashMismatch);
  HM_TRY_ASSIGN(auto other, openArchiveFile(fs, root, target.path));
  HM_TRY_ASSIGN(auto otherStat, fs.stat(other.get()));
  if (otherStat.fileId != linkStat.fileId) return fail(Error::StagedHardlinkTargetMismatch);
  return {};
}

// Returns the kind the entry was found to be.
Result<FileKind> checkEntry(FileSystem& fs, FileHandle root, ParentFolderCache& folders,
                            const RecipeEntry& entry, const ExactPathMap<std::size_t>& table,
                            const Recipe& recipe, std::string& linkText) {
  HM_TRY_ASSIGN(auto parent, folders.parentOf(entry.path));
  std::string_view name = archivePathLeaf(entry.path);
  HM_TRY_ASSIGN(auto info, fs.statAt(parent, name));
  if (!kindMatches(entry.kind, info.kind)) return fail(Error::StagedEntryTypeMismatch);
  if (entry.kind == EntryKind::symlink) {
    HM_TRY_ASSIGN(auto target, fs.readSymlink(parent, name, 4096));
    linkText = std::move(target);
    for (char& c : linkText) {
      if (c == '\\') c = '/';
    }
    if (linkText != *entry.link_target) return fail(Error::StagedLinkTargetMismatch);
  } else if (entry.kind == EntryKind::hardlink) {
    HM_TRY(checkHardLink(fs, root, entry, info, table, recipe));
  }
  return info.kind;
}

// One open folder on the current branch of the walk. Members are destroyed in reverse order, so
// handle must stay declared before listing, which borrows it.
struct WalkFolder {
  UniqueFileHandle handle;
  std::unique_ptr<DirectoryListing> listing;
  std::string path;  // relative to the top-level folder; empty for the folder itself
};

// `checked`: the kind already found for each entry path, so that a listed entry needs no
// second stat; only the implicit folders are looked at here.
Status walkTree(FileSystem& fs, FileHandle root, const ExactPathMap<EntryKind>& expected,
                const ExactPathMap<FileKind>& checked, std::size_t& count) {
  OpenDirOptions listing;
  listing.listing = true;
  std::vector<WalkFolder> stack;
  {
    HM_TRY_ASSIGN(auto top, openDirectoryOwned(fs, root, ".", listing));
    HM_TRY_ASSIGN(auto names, fs.listDirectory(top.get()));
    stack.push_back(WalkFolder{std::move(top), std::move(names), std::string()});
  }
  DirEntry item;
  while (!stack.empty()) {
    WalkFolder& folder = stack.back();
    HM_TRY_ASSIGN(auto more, folder.listing->next(item));
    if (!more) {
      stack.pop_back();  // listing first, then the handle it borrows
      continue;
    }
    std::string path;
    if (folder.path.empty()) {
      path = item.name;
    } else {
      HM_TRY_ASSIGN(auto joined, joinArchivePath(folder.path, item.name));
      path = std::move(joined);
    }
    auto kind = expected.find(path);
    if (kind == expected.end()) return fail(Error::UnexpectedStagedPath);
    FileKind found;
    if (auto known = checked.find(path); known != checked.end()) {
      found = known->second;
    } else {
      HM_TRY_ASSIGN(auto info, fs.statAt(folder.handle.get(), item.name));
      found = info.kind;
    }
    if (!kindMatches(kind->second, found)) return fail(Error::StagedEntryTypeMismatch);
    ++count;
    if (found == FileKind::directory) {
      HM_TRY_ASSIGN(auto child, openDirectoryOwned(fs, folder.handle.get(), item.name, listing));
      HM_TRY_ASSIGN(auto names, fs.listDirectory(child.get()));
      stack.push_back(WalkFolder{std::move(child), std::move(names), std::move(path)});
    }
  }
  return {};
}

Status verifyInto(FileSystem& fs, const Recipe& recipe, FileHandle root, bool recordedHere) {
  DiscardingWriter discard;
  HM_TRY(rebuildArchive(fs, recipe, root, discard, !recordedHere));

  ExactPathMap<std::size_t> table;
  ExactPathMap<EntryKind> expected;
  table.reserve(recipe.entries.size());
  expected.reserve(recipe.entries.size() * 2);
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) {
    table.emplace(recipe.entries[i].path, i);
    expected.emplace(recipe.entries[i].path, recipe.entries[i].kind);
  }
  // The implicit folders. The rebuild's recipe validation has already refused an entry
  // whose ancestor is no folder, so every ancestor not listed itself is a folder.
  for (const RecipeEntry& entry : recipe.entries) {
    std::string_view path = entry.path;
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash != 0;
         slash = path.rfind('/', slash - 1)) {
      expected.emplace(path.substr(0, slash), EntryKind::directory);
    }
  }
  // Each entry is checked on one of several threads; the first failure in recipe order
  // is the result. A file entry needs no second look: the rebuild has just opened it,
  // without following a link, as a regular file (every file entry has its span).
  std::vector<FileKind> kinds(recipe.entries.size());
  struct Checker {
    ParentFolderCache folders;
    std::string linkText;
  };
  HM_TRY(forEachIndexInOrderOfFailure(
      recipe.entries.size(), treeWorkThreads(), [&] { return Checker{ParentFolderCache(fs, root, false), {}}; },
      [&](Checker& checker, std::size_t i) -> Status {
        if (recipe.entries[i].kind == EntryKind::file) {
          kinds[i] = FileKind::file;
          return {};
        }
        HM_TRY_ASSIGN(auto kind,
                      checkEntry(fs, root, checker.folders, recipe.entries[i], table, recipe, checker.linkText));
        kinds[i] = kind;
        return {};
      }));
  ExactPathMap<FileKind> checked;
  checked.reserve(recipe.entries.size());
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) checked.emplace(recipe.entries[i].path, kinds[i]);
  std::size_t count = 0;
  HM_TRY(walkTree(fs, root, expected, checked, count));
  if (count != expected.size()) return fail(Error::MissingStagedPath);
  return {};
}

}  // namespace

Status verifyStagedTree(FileSystem& fs, const Recipe& recipe, FileHandle root, bool recordedHere) {
  try {
    return verifyInto(fs, recipe, root, recordedHere);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
