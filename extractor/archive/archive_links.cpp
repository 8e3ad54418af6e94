#include "extractor/archive/archive_links.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "extractor/archive/archive_hard_link.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

namespace {

std::string_view folderPart(std::string_view path) noexcept {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

void pushComponents(std::vector<std::string_view>& stack, std::string_view folder) {
  while (!folder.empty()) {
    std::size_t slash = folder.find('/');
    stack.push_back(folder.substr(0, slash));
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
}

Status createSymbolicLink(const ExtractionTarget& target, const SymlinkKindResolver& resolver,
                          const RecipeEntry& entry, FileHandle parent) {
  HM_TRY_ASSIGN(auto folderLink, resolver.isFolderLink(entry));
  return target.fs->createSymlink(parent, archivePathLeaf(entry.path), *entry.link_target,
                                  folderLink);
}

Status createHardLink(const ExtractionTarget& target, const RecipeEntry& entry, FileHandle parent) {
  FileSystem& fs = *target.fs;
  std::string_view linkTarget = *entry.link_target;
  HM_TRY_ASSIGN(auto targetFolder, openArchiveParentDir(fs, target.root.get(), linkTarget, false));
  std::string_view targetName = archivePathLeaf(linkTarget);
  std::string_view linkName = archivePathLeaf(entry.path);
  if (!validateArchivePath(targetName) || !validateArchivePath(linkName)) {
    return fail(Error::InvalidArchivePath);
  }
  // The link call needs write-attribute access on the file it names anew, so the
  // target is opened for writing; its kind is checked on the open handle.
  OpenFileOptions options;
  options.access = FileAccess::readWrite;
  options.share = shareRead | shareDelete;
  HM_TRY_ASSIGN(auto file, openFileOwned(fs, targetFolder.get(), targetName, options));
  HM_TRY_ASSIGN(auto info, fs.stat(file.get()));
  if (info.kind != FileKind::file) return fail(Error::NotRegularFile);
  return makeHardLinkBelow(fs, file.get(), parent, linkName);
}

// The walk along a link's target keeps the folders reached so far (`stack_`) and the
// target components still to walk (`pending_`, next one last). A symbolic link met on
// the way is followed: its own target continues the walk from its folder, also when the
// link is only a folder on the way (a/current/res with current -> v1), since Windows
// follows it there too.
class LinkWalk {
 public:
  LinkWalk(const Recipe& recipe, const ExactPathMap<std::size_t>& byPath, const RecipeEntry& link)
      : recipe_(recipe), byPath_(byPath) {
    pushComponents(stack_, folderPart(link.path));
    queueTarget(*link.link_target);
  }

  // Walks every pending component, following the links met before a further name.
  Status walkPending() {
    while (!pending_.empty()) {
      std::string_view component = pending_.back();
      pending_.pop_back();
      if (component == "." || component.empty()) continue;
      if (component == "..") {
        if (stack_.empty()) return fail(Error::InvalidLinkTarget);
        stack_.pop_back();
        continue;
      }
      stack_.push_back(component);
      if (!nameFollows()) continue;
      const RecipeEntry* hit = entryAt(reachedPath());
      if (hit != nullptr && hit->kind == EntryKind::symlink) {
        HM_TRY(follow(*hit));
      }
    }
    return {};
  }

  // Continues the walk through the target of the symbolic link last reached.
  Status follow(const RecipeEntry& symlink) {
    if (++hops_ > recipe_.entries.size()) return fail(Error::SymlinkCycle);
    stack_.pop_back();
    queueTarget(*symlink.link_target);
    return {};
  }

  bool atTop() const noexcept { return stack_.empty(); }

  // The folders reached so far, joined into one path.
  const std::string& reachedPath() {
    joined_.clear();
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (i != 0) joined_.push_back('/');
      joined_.append(stack_[i]);
    }
    return joined_;
  }

  // The entry listed at `path`, null when there is none.
  const RecipeEntry* entryAt(std::string_view path) const {
    auto found = byPath_.find(path);
    return found == byPath_.end() ? nullptr : &recipe_.entries[found->second];
  }

 private:
  // Puts a target's components before the components still pending.
  void queueTarget(std::string_view target) {
    std::size_t at = pending_.size();
    while (true) {
      std::size_t slash = target.find('/');
      pending_.push_back(target.substr(0, slash));
      if (slash == std::string_view::npos) break;
      target.remove_prefix(slash + 1);
    }
    std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.end());
  }

  // Whether a name (not "." or "..") still follows in `pending_`.
  bool nameFollows() const {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (*it == "." || it->empty()) continue;
      return *it != "..";
    }
    return false;
  }

  const Recipe& recipe_;
  const ExactPathMap<std::size_t>& byPath_;
  std::vector<std::string_view> stack_;
  std::vector<std::string_view> pending_;
  std::string joined_;
  std::size_t hops_ = 0;
};

}  // namespace

SymlinkKindResolver::SymlinkKindResolver(const Recipe& recipe) : recipe_(recipe) {
  byPath_.reserve(recipe.entries.size());
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) {
    byPath_.emplace(recipe.entries[i].path, i);
  }
  // A folder may exist only through the entries below it; such a folder is still a
  // folder, and a link to it must be a folder link for Windows to traverse it.
  for (const RecipeEntry& entry : recipe.entries) {
    for (std::string_view folder = folderPart(entry.path); !folder.empty();
         folder = folderPart(folder)) {
      if (!implicitFolders_.emplace(folder, true).second) break;
    }
  }
}

Result<bool> SymlinkKindResolver::isFolderLink(const RecipeEntry& link) const {
  LinkWalk walk(recipe_, byPath_, link);
  while (true) {
    HM_TRY(walk.walkPending());
    if (walk.atTop()) return true;  // the top-level folder itself
    const std::string& reached = walk.reachedPath();
    const RecipeEntry* hit = walk.entryAt(reached);
    if (hit == nullptr) return implicitFolders_.contains(reached);
    switch (hit->kind) {
      case EntryKind::directory:
        return true;
      case EntryKind::file:
      case EntryKind::hardlink:
        return false;
      case EntryKind::symlink:
        HM_TRY(walk.follow(*hit));
        break;
    }
  }
}

Status createArchiveLinks(const ExtractionTarget& target, const Recipe& recipe) {
  try {
    SymlinkKindResolver resolver(recipe);
    for (const RecipeEntry& entry : recipe.entries) {
      if (entry.kind != EntryKind::symlink && entry.kind != EntryKind::hardlink) continue;
      if (!entry.link_target) return fail(Error::InvalidLinkTarget);
      HM_TRY_ASSIGN(auto parent, openArchiveParentDir(*target.fs, target.root.get(), entry.path, true));
      if (entry.kind == EntryKind::symlink) {
        HM_TRY(createSymbolicLink(target, resolver, entry, parent.get()));
      } else {
        HM_TRY(createHardLink(target, entry, parent.get()));
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
