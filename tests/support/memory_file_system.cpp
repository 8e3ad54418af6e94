/*
 * Keeps a tree of folders, files and links in memory and answers file system calls from it, so
 * tests need no real disk. Calls such as openFile and rename take mutex_, pass through injected,
 * which counts them and can make them fail, and then find their entry with locate. Entries are
 * Node objects, while each handle is an Open record in opens_ that points at one node and carries
 * its access, share mode and position. A change to a name has to update both the children map of
 * the folder and the names list of the node, since paths and link counts are read from that list.
 * The helpers that walk the tree take no lock themselves and rely on the caller holding mutex_.
 */
#include "tests/support/memory_file_system.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "extractor/foundation/file_name_case.h"

namespace hm::test {

namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders names as one when the file system folds them to one (fileNamesEqual). Among
// other names the order is that of their folded code points, with the upcased letters A-Z
// taken as a-z, so that listings keep the order of names folded to lower case.
struct CaseLess {
  // Moves upcased letters above the characters that lie between Z and a. With it "_" (0x5F) sorts
  // before "B", which is compared as 0x62; without it "B" (0x42) would come first.
  static std::uint32_t key(std::uint32_t folded) {
    return (folded >= 'A' && folded <= 'Z') ? folded - 'A' + 'a' : folded;
  }
  bool operator()(std::string_view a, std::string_view b) const {
    std::size_t i = 0;
    std::size_t j = 0;
    // nextFoldedCodePoint moves i and j forward itself, so the two names may advance by different
    // byte counts when their letters have encodings of different length.
    while (i < a.size() && j < b.size()) {
      const std::uint32_t x = key(nextFoldedCodePoint(a, i));
      const std::uint32_t y = key(nextFoldedCodePoint(b, j));
      if (x != y) return x < y;
    }
    // Reached when one name is a prefix of the other or both are equal. "ab" is less than "abc",
    // and equal names give false both ways, which the map takes as the same key.
    return i == a.size() && j < b.size();
  }
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Runs of separators count as one, and leading or trailing ones add no empty part: "\a\\b/" gives
// "a" and "b".
std::vector<std::string> splitComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    if (i > start) parts.emplace_back(rest.substr(start, i - start));
  }
  return parts;
}

// "X:\a\b" -> drive 'x' and the components with "." and ".." applied, as Windows'
// conversion to an NT path does.
bool parseAbsolute(std::string_view path, char& drive, std::vector<std::string>& parts) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    return false;
  }
  // "D:" alone passes and means the root, but "D:a" is refused because it is relative to a current
  // folder of the drive, which is not modelled here.
  if (path.size() > 2 && !isSeparator(path[2])) return false;
  drive = foldAscii(path[0]);
  parts.clear();
  for (auto& part : splitComponents(path.substr(2))) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." at the root stays at the root: "D:\a\..\..\b" leaves just "b". This is done on the
      // text, before any link is looked up.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return true;
}

// Nothing can be made inside a link opened as itself: it has no folder of its own.
constexpr Error kInsideLink = Error::AccessDenied;

// Checks a name given relative to a folder handle. It must be one component, so separators and ':'
// are refused, and so is a NUL, which a string_view can hold. locate deals with "." before it asks
// here.
bool validComponent(std::string_view name) {
  if (name.empty() || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// One entry of the tree, whatever its kind. Folders own their children through shared_ptr, while
// names points back with weak_ptr, so parent and child form no ownership cycle. A node that has
// lost its last name lives on as long as an Open still holds it.
struct MemoryFileSystem::Node {
  FileKind kind = FileKind::directory;
  std::string content;
  std::map<std::string, std::shared_ptr<Node>, CaseLess> children;
  std::string target;
  // Set for links that stand for a folder; openDirectory accepts these and refuses file links.
  bool directoryLink = false;
  bool junction = false;
  std::uint64_t id = 0;
  // Every name of the node: its folder and the name in it. A drive root has none.
  std::vector<std::pair<std::weak_ptr<Node>, std::string>> names;
  // Lower-case letter for a drive root, 0 for any other node. pathOf stops climbing where this is
  // set.
  char drive = 0;
  // Value of the handle that holds the exclusive lock, 0 when unlocked. A handle value of 0 could
  // therefore not own a lock.
  std::uintptr_t lockOwner = 0;

  bool isFolderLike() const {
    return kind == FileKind::directory || (kind == FileKind::symlink && directoryLink);
  }
};

// State of one open handle. Two handles on the same node have separate positions but see the same
// content. The access flags and share are compared with those of later opens in addOpen.
struct MemoryFileSystem::Open {
  std::shared_ptr<Node> node;
  std::uint64_t position = 0;
  bool read = false;
  bool write = false;
  bool del = false;
  std::uint8_t share = shareAll;
  // Whether the handle was opened for listing; listDirectory refuses it otherwise.
  bool listing = false;
};

// Result of locate. A free name has a parent but no node, which is what the creating calls look
// for. A drive root, like ".", has a node but no parent, so it cannot be renamed or removed.
struct MemoryFileSystem::Located {
  std::shared_ptr<Node> parent;  // null when the name is "." (the node is the folder itself)
  std::string name;
  std::shared_ptr<Node> node;    // null when the name does not exist
};

MemoryFileSystem::MemoryFileSystem() = default;
// Defined here, where Node and Open are complete, because destroying the unique_ptr<Open> values
// in opens_ needs the full type.
MemoryFileSystem::~MemoryFileSystem() = default;

// --- failures -------------------------------------------------------------------------

Status MemoryFileSystem::injected(FsOp op) {
  // Counted before any failure is chosen, so callCount includes the calls that were made to fail.
  ++calls_[op];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    if (it->always) return fail(it->error);
    // A skip of 2 lets two calls of this op through and fails the third. The search goes on after
    // counting down, so several entries for one op count down on the same call, until one of them
    // fires.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // The values are copied out first because erase destroys the entry. Erasing it makes the
    // failure happen once; entries with always set are returned above and stay.
    Error error = it->error;
    const bool throws = it->throws;
    failures_.erase(it);
    if (throws) throw std::bad_alloc();
    return fail(error);
  }
  return {};
}

void MemoryFileSystem::injectFailure(FsOp op, Error error, int skip) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, error, skip, false});
}

// The failing call throws std::bad_alloc instead of returning an error, so the OutOfMemory stored
// here does not reach the caller.
void MemoryFileSystem::injectAllocationFailure(FsOp op, int skip) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, Error::OutOfMemory, skip, false, true});
}

void MemoryFileSystem::failAlways(FsOp op, Error error) {
  std::lock_guard lock(mutex_);
  failures_.push_back({op, error, 0, true});
}

void MemoryFileSystem::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void MemoryFileSystem::setCancelled(bool cancelled) {
  std::lock_guard lock(mutex_);
  cancelled_ = cancelled;
}

std::size_t MemoryFileSystem::callCount(FsOp op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Not an FsOp: it is neither counted nor open to injected failures, and depends on setCancelled
// alone.
Status MemoryFileSystem::checkCancelled() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return fail(Error::Canceled);
  return {};
}

// --- lookup ---------------------------------------------------------------------------

Result<std::shared_ptr<MemoryFileSystem::Node>> MemoryFileSystem::walkAbsolute(
    std::string_view path, bool followFinal, int depth) const {
  // Each link followed adds one to depth, so 32 links in a row are accepted and the next one ends
  // the walk. This is what stops links that point at each other.
  if (depth > 32) return fail(Error::SymLinkLoop);
  char drive = 0;
  std::vector<std::string> parts;
  if (!parseAbsolute(path, drive, parts)) return fail(Error::InvalidPath);
  std::shared_ptr<Node> node = driveRoot(drive);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (node->kind == FileKind::file) return fail(Error::NotDir);
    auto child = node->children.find(parts[i]);
    if (child == node->children.end()) return fail(Error::FileNotFound);
    std::shared_ptr<Node> next = child->second;
    // A link in the middle of the path is followed in any case; a link at the end only when
    // followFinal is set, so that callers can look at the link itself.
    if (next->kind == FileKind::symlink && (!last || followFinal)) {
      // Windows follows links in the folders of an absolute path.
      std::string redirected;
      char targetDrive = 0;
      std::vector<std::string> ignored;
      if (parseAbsolute(next->target, targetDrive, ignored)) {
        redirected = next->target;
      } else {
        // A relative target starts from the folder that holds the link. For D:\a\l\x with l
        // pointing to ..\b this builds "D:\a\..\b\x", which the next walk reduces to D:\b\x.
        redirected = pathOf(*node) + "\\" + next->target;
      }
      for (std::size_t j = i + 1; j < parts.size(); ++j) redirected += "\\" + parts[j];
      // The walk restarts from the drive root with the rest of the path added, as the target may
      // itself pass through links or lie on another drive.
      return walkAbsolute(redirected, followFinal, depth + 1);
    }
    node = next;
  }
  return node;
}

// Finds the entry for a call, either one name inside the folder dir or, with no dir, an absolute
// path. A name that does not exist is still a success with a null node; errors mean that the place
// for it cannot be reached. A link in the last position is not followed.
Result<MemoryFileSystem::Located> MemoryFileSystem::locate(FileHandle dir, std::string_view name,
                                                          bool) const {
  Located where;
  if (dir) {
    Open* open = findOpen(dir);
    if (open == nullptr) return fail(Error::InvalidPath);
    if (name == ".") {
      where.node = open->node;
      return where;
    }
    if (!validComponent(name)) return fail(Error::InvalidPath);
    // A handle on a folder link passes, and its node is then the parent. The creating calls test
    // for that and answer kInsideLink.
    if (!open->node->isFolderLike()) return fail(Error::NotDir);
    where.parent = open->node;
    where.name = std::string(name);
    auto child = open->node->children.find(where.name);
    if (child != open->node->children.end()) where.node = child->second;
    return where;
  }
  char drive = 0;
  std::vector<std::string> parts;
  if (!parseAbsolute(name, drive, parts)) return fail(Error::InvalidPath);
  // The path is a drive root, which has no folder above it, so parent stays null.
  if (parts.empty()) {
    where.node = driveRoot(drive);
    return where;
  }
  // Rebuilds the path of the containing folder from the cleaned parts: "D:\a\b.txt" gives "d:\a",
  // and "D:\b.txt" gives "d:\".
  std::string parentPath(1, drive);
  parentPath += ":";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parentPath += "\\" + parts[i];
  if (parts.size() == 1) parentPath += "\\";
  // Links are followed here even in the last position, so with an absolute path the parent is the
  // folder behind a link and not the link.
  auto parent = walkAbsolute(parentPath, true, 0);
  if (!parent) return fail(parent.error());
  // walkAbsolute rejects a file only when it has to step into it, so a path that ends at a file
  // needs this test.
  if ((*parent)->kind == FileKind::file) return fail(Error::NotDir);
  where.parent = *parent;
  where.name = parts.back();
  auto child = (*parent)->children.find(where.name);
  if (child != (*parent)->children.end()) where.node = child->second;
  return where;
}

// Creates the root the first time a letter is used, even from a lookup, so each drive letter
// exists and starts out empty.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::driveRoot(char drive) const {
  auto& root = drives_[drive];
  if (!root) {
    root = std::make_shared<Node>();
    root->drive = drive;
    root->id = nextFileId_++;
  }
  return root;
}

MemoryFileSystem::Open* MemoryFileSystem::findOpen(FileHandle handle) const {
  auto it = opens_.find(handle.value);
  return it == opens_.end() ? nullptr : it->second.get();
}

// Builds the path upwards through the first name whose folder still exists, so a file with several
// hard links reports just one of them. A root gives "D:" without a separator. A node whose names
// are all gone, such as a removed file that is still open, gives "?".
std::string MemoryFileSystem::pathOf(const Node& node) const {
  if (node.drive != 0) {
    std::string root(1, static_cast<char>(node.drive - 'a' + 'A'));
    return root + ":";
  }
  for (const auto& [parent, name] : node.names) {
    if (auto p = parent.lock()) return pathOf(*p) + "\\" + name;
  }
  return "?";
}

FileStat MemoryFileSystem::statOf(const Node& node) const {
  FileStat st;
  st.kind = node.kind;
  st.size = node.kind == FileKind::file ? node.content.size() : 0;
  st.fileId = node.id;
  // Drive roots and removed nodes that are still open have no names, yet report one link.
  st.linkCount = static_cast<std::uint32_t>(std::max<std::size_t>(1, node.names.size()));
  return st;
}

Result<FileHandle> MemoryFileSystem::addOpen(const std::shared_ptr<Node>& node, bool read,
                                             bool write, bool del, std::uint8_t share,
                                             bool listing) {
  for (const auto& [value, other] : opens_) {
    if (other->node != node) continue;
    // Sharing is checked in both directions: the earlier handle must allow the new access, and the
    // new share must allow the access already held. If a writer is open with shareRead, a reader
    // that shares only shareRead fails, because it does not allow the writer.
    if ((read && !(other->share & shareRead)) || (write && !(other->share & shareWrite)) ||
        (del && !(other->share & shareDelete)) || (other->read && !(share & shareRead)) ||
        (other->write && !(share & shareWrite)) || (other->del && !(share & shareDelete))) {
      return fail(Error::FileBusy);
    }
  }
  auto open = std::make_unique<Open>();
  open->node = node;
  open->read = read;
  open->write = write;
  open->del = del;
  open->share = share;
  open->listing = listing;
  FileHandle handle{nextHandle_};
  // Values only go up and are not handed out again, so a closed handle is not mistaken for a later
  // one.
  nextHandle_ += 4;
  opens_.emplace(handle.value, std::move(open));
  return handle;
}

// Creates the folders of path that are missing and returns the last one, or null when the path is
// not absolute. Names are taken as they stand: unlike walkAbsolute, this follows no links.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::ensureDirectories(std::string_view path) {
  char drive = 0;
  std::vector<std::string> parts;
  if (!parseAbsolute(path, drive, parts)) return nullptr;
  std::shared_ptr<Node> node = driveRoot(drive);
  for (const auto& part : parts) {
    auto& child = node->children[part];
    if (!child) {
      child = std::make_shared<Node>();
      child->id = nextFileId_++;
      child->names.emplace_back(node, part);
    }
    node = child;
  }
  return node;
}

// --- set-up and inspection --------------------------------------------------------------

namespace {
// "D:\a.txt" gives "D:" and "a.txt"; parseAbsolute accepts the bare "D:" as the root.
std::pair<std::string, std::string> splitParent(std::string_view path) {
  std::size_t cut = path.find_last_of("\\/");
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut + 1))};
}
}  // namespace

void MemoryFileSystem::addDirectory(std::string_view path) {
  std::lock_guard lock(mutex_);
  ensureDirectories(path);
}

void MemoryFileSystem::addFile(std::string_view path, std::string_view content) {
  std::lock_guard lock(mutex_);
  auto [parentPath, name] = splitParent(path);
  auto parent = ensureDirectories(parentPath);
  auto node = std::make_shared<Node>();
  node->kind = FileKind::file;
  node->content = std::string(content);
  node->id = nextFileId_++;
  node->names.emplace_back(parent, name);
  parent->children[name] = node;
}

void MemoryFileSystem::addSymlink(std::string_view path, std::string_view target, bool directory,
                                  bool junction) {
  std::lock_guard lock(mutex_);
  auto [parentPath, name] = splitParent(path);
  auto parent = ensureDirectories(parentPath);
  auto node = std::make_shared<Node>();
  node->kind = FileKind::symlink;
  node->target = std::string(target);
  // A junction counts as a folder link even when directory is false.
  node->directoryLink = directory || junction;
  node->junction = junction;
  node->id = nextFileId_++;
  node->names.emplace_back(parent, name);
  parent->children[name] = node;
}

void MemoryFileSystem::addHardLink(std::string_view existingPath, std::string_view linkPath) {
  std::lock_guard lock(mutex_);
  auto existing = walkAbsolute(existingPath, false, 0);
  // Does nothing unless the existing path is a file; a link at its end is not followed and so does
  // not qualify.
  if (!existing || (*existing)->kind != FileKind::file) return;
  auto [parentPath, name] = splitParent(linkPath);
  auto parent = ensureDirectories(parentPath);
  (*existing)->names.emplace_back(parent, name);
  parent->children[name] = *existing;
}

bool MemoryFileSystem::exists(std::string_view path) const { return kindOf(path).has_value(); }

std::optional<FileKind> MemoryFileSystem::kindOf(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto node = walkAbsolute(path, false, 0);
  if (!node) return std::nullopt;
  return (*node)->kind;
}

std::optional<std::string> MemoryFileSystem::fileContent(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto node = walkAbsolute(path, false, 0);
  if (!node || (*node)->kind != FileKind::file) return std::nullopt;
  return (*node)->content;
}

std::optional<std::string> MemoryFileSystem::linkTarget(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto node = walkAbsolute(path, false, 0);
  if (!node || (*node)->kind != FileKind::symlink) return std::nullopt;
  return (*node)->target;
}

std::optional<bool> MemoryFileSystem::isDirectoryLink(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto node = walkAbsolute(path, false, 0);
  if (!node || (*node)->kind != FileKind::symlink) return std::nullopt;
  return (*node)->directoryLink;
}

// An empty result can mean a missing path, a file or a link as well as an empty folder, since the
// last component is not followed.
std::vector<std::string> MemoryFileSystem::namesIn(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  auto node = walkAbsolute(path, false, 0);
  if (!node) return names;
  for (const auto& [name, child] : (*node)->children) names.push_back(name);
  return names;
}

bool MemoryFileSystem::sameFile(std::string_view a, std::string_view b) const {
  std::lock_guard lock(mutex_);
  auto x = walkAbsolute(a, false, 0);
  auto y = walkAbsolute(b, false, 0);
  // Compares the nodes themselves, so two hard links of one file match while two files with equal
  // content do not.
  return x && y && *x == *y;
}

std::size_t MemoryFileSystem::openHandleCount() const {
  std::lock_guard lock(mutex_);
  return opens_.size();
}

bool MemoryFileSystem::isOpen(FileHandle handle) const {
  std::lock_guard lock(mutex_);
  return findOpen(handle) != nullptr;
}

// --- FileSystem ---------------------------------------------------------------------------

Result<FileHandle> MemoryFileSystem::openDirectory(FileHandle dir, std::string_view name,
                                                   const OpenDirOptions& options) {
  std::lock_guard lock(mutex_);
  // The injected failure comes before the lookup, so a call that is made to fail leaves the tree
  // and the handles unchanged.
  HM_TRY(injected(FsOp::openDirectory));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (!where->node) return fail(Error::FileNotFound);
  // A folder link or junction is opened as itself; a file (or file link) is not a folder.
  if (!where->node->isFolderLike()) return fail(Error::NotDir);
  // The handle counts as a reader that shares everything, so it conflicts only with handles that
  // withhold read sharing, or delete sharing when deleteAccess is asked for.
  return addOpen(where->node, true, false, options.deleteAccess, shareAll, options.listing);
}

Status MemoryFileSystem::makeDirectory(FileHandle dir, std::string_view name) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::makeDirectory));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (where->parent && where->parent->kind == FileKind::symlink) return fail(kInsideLink);
  // Also covers "." and drive roots, which have a node but no parent; past this test parent is set
  // and can be used.
  if (where->node) return fail(Error::PathAlreadyExists);
  auto node = std::make_shared<Node>();
  node->id = nextFileId_++;
  node->names.emplace_back(where->parent, where->name);
  where->parent->children[where->name] = node;
  return {};
}

Result<FileHandle> MemoryFileSystem::openFile(FileHandle dir, std::string_view name,
                                              const OpenFileOptions& options) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::openFile));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (!where->node) return fail(Error::FileNotFound);
  // Only real folders are refused. A folder link has the kind symlink and is opened as itself.
  if (options.refuseDirectory && where->node->kind == FileKind::directory) return fail(Error::IsDir);
  bool wantsWrite = options.access != FileAccess::read;
  if (wantsWrite && where->node->kind == FileKind::directory) return fail(Error::IsDir);
  return addOpen(where->node, options.access != FileAccess::write, wantsWrite, options.deleteAccess,
                 options.share, false);
}

Result<FileHandle> MemoryFileSystem::createFile(FileHandle dir, std::string_view name,
                                                const CreateFileOptions& options) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::createFile));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (where->parent && where->parent->kind == FileKind::symlink) return fail(kInsideLink);
  if (!where->parent) return fail(Error::InvalidPath);
  bool read = options.access != FileAccess::write;
  bool write = options.access != FileAccess::read;
  if (where->node) {
    if (options.mode == CreateMode::exclusive) return fail(Error::PathAlreadyExists);
    if (where->node->kind == FileKind::directory) return fail(Error::IsDir);
    auto handle = addOpen(where->node, read, write, false, options.share, false);
    // The content is cleared only after the open has succeeded, so a sharing conflict leaves the
    // old content in place. A link keeps its target and is not followed.
    if (handle && options.mode == CreateMode::truncateOrCreate && where->node->kind == FileKind::file) {
      where->node->content.clear();
    }
    return handle;
  }
  auto node = std::make_shared<Node>();
  node->kind = FileKind::file;
  node->id = nextFileId_++;
  node->names.emplace_back(where->parent, where->name);
  where->parent->children[where->name] = node;
  // The node is new and has no other handle, so this open cannot fail on sharing.
  return addOpen(node, read, write, false, options.share, false);
}

// An unknown or already closed handle is ignored. The lock is released only when the closing
// handle owns it; other handles on the same file leave it in place. This is the one place where a
// lock ends.
void MemoryFileSystem::close(FileHandle handle) noexcept {
  std::lock_guard lock(mutex_);
  auto it = opens_.find(handle.value);
  if (it == opens_.end()) return;
  if (it->second->node->lockOwner == handle.value) it->second->node->lockOwner = 0;
  opens_.erase(it);
}

Result<FileStat> MemoryFileSystem::stat(FileHandle handle) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::stat));
  Open* open = findOpen(handle);
  if (open == nullptr) return fail(Error::InvalidPath);
  return statOf(*open->node);
}

Result<FileStat> MemoryFileSystem::statAt(FileHandle dir, std::string_view name) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::stat));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (!where->node) return fail(Error::FileNotFound);
  return statOf(*where->node);
}

// Reads at the position of the handle and advances it by the bytes received; a failed read leaves
// it alone. readAt takes mutex_ again on the same thread, so the mutex has to be recursive. The
// call is counted once, inside readAt.
Result<std::size_t> MemoryFileSystem::read(FileHandle file, std::span<std::byte> buffer) {
  std::lock_guard lock(mutex_);
  Open* open = findOpen(file);
  if (open == nullptr) return fail(Error::InvalidPath);
  auto got = readAt(file, open->position, buffer);
  if (got) open->position += *got;
  return got;
}

Result<std::size_t> MemoryFileSystem::readAt(FileHandle file, std::uint64_t offset,
                                             std::span<std::byte> buffer) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::read));
  Open* open = findOpen(file);
  if (open == nullptr) return fail(Error::InvalidPath);
  if (!open->read) return fail(Error::AccessDenied);
  if (open->node->kind == FileKind::directory) return fail(Error::IsDir);
  const std::string& content = open->node->content;
  // An offset at or past the end reads 0 bytes. The test also keeps the subtraction on the next
  // line from wrapping around.
  if (offset >= content.size()) return std::size_t{0};
  std::size_t n = std::min<std::size_t>(buffer.size(), content.size() - offset);
  std::memcpy(buffer.data(), content.data() + offset, n);
  return n;
}

Status MemoryFileSystem::write(FileHandle file, std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::write));
  Open* open = findOpen(file);
  if (open == nullptr) return fail(Error::InvalidPath);
  if (!open->write) return fail(Error::AccessDenied);
  std::string& content = open->node->content;
  // The position can lie past the end if another handle has truncated the file. Writing 4 bytes at
  // position 10 of an emptied file makes it 14 bytes long, with the first 10 filled with zeros.
  // Bytes beyond the written range are kept.
  if (content.size() < open->position + bytes.size()) content.resize(open->position + bytes.size());
  std::memcpy(content.data() + open->position, bytes.data(), bytes.size());
  open->position += bytes.size();
  return {};
}

// Content is visible as soon as it is written, so this only checks the handle and its write
// access.
Status MemoryFileSystem::flush(FileHandle file) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::flush));
  Open* open = findOpen(file);
  if (open == nullptr) return fail(Error::InvalidPath);
  if (!open->write) return fail(Error::AccessDenied);
  return {};
}

namespace {
// Walks a copy of the entries taken when the listing was made. Later changes to the folder do not
// show in it, and next needs no lock on the file system.
class MemoryListing final : public DirectoryListing {
 public:
  explicit MemoryListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  Result<bool> next(DirEntry& entry) override {
    if (index_ >= entries_.size()) return false;
    entry = entries_[index_++];
    return true;
  }

 private:
  std::vector<DirEntry> entries_;
  std::size_t index_ = 0;
};
}  // namespace

Result<std::unique_ptr<DirectoryListing>> MemoryFileSystem::listDirectory(FileHandle dir) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::listDirectory));
  Open* open = findOpen(dir);
  if (open == nullptr) return fail(Error::InvalidPath);
  if (!open->listing) return fail(Error::AccessDenied);
  std::vector<DirEntry> entries;
  // The map order of CaseLess becomes the order of the listing.
  for (const auto& [name, child] : open->node->children) {
    DirEntry entry;
    entry.name = name;
    entry.kind = child->kind;
    entry.size = child->kind == FileKind::file ? child->content.size() : 0;
    entries.push_back(std::move(entry));
  }
  return std::unique_ptr<DirectoryListing>(new MemoryListing(std::move(entries)));
}

Status MemoryFileSystem::rename(FileHandle fromDir, std::string_view fromName, FileHandle toDir,
                                std::string_view toName, bool replace) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::rename));
  auto from = locate(fromDir, fromName, false);
  if (!from) return fail(from.error());
  // A missing source gives FileNotFound; an existing one without a parent, a drive root or ".",
  // gives InvalidPath.
  if (!from->node || !from->parent) return fail(from->node ? Error::InvalidPath : Error::FileNotFound);
  auto to = locate(toDir, toName, false);
  if (!to) return fail(to.error());
  if (!to->parent) return fail(Error::InvalidPath);
  if (to->parent->kind == FileKind::symlink) return fail(kInsideLink);
  std::shared_ptr<Node> moving = from->node;
  // Also true when both names are hard links of one file; the call then succeeds and both names
  // stay.
  if (to->node == moving) {
    // The same entry: only a change of letter case renames it; other names of a file
    // with several stay as they are.
    if (to->parent == from->parent && to->name != from->name &&
        !CaseLess{}(to->name, from->name) && !CaseLess{}(from->name, to->name)) {
      // The old key has to go first: the map treats both spellings as equal, and assigning to an
      // existing key would keep its old letters, as from "Readme" to "README".
      from->parent->children.erase(from->name);
      from->parent->children[to->name] = moving;
      for (auto& entry : moving->names) {
        if (entry.first.lock() == from->parent && !CaseLess{}(entry.second, from->name) &&
            !CaseLess{}(from->name, entry.second)) {
          entry.second = to->name;
        }
      }
    }
    return {};
  }
  // A folder cannot move into itself.
  for (auto p = to->parent; p;) {
    if (p == moving) return fail(Error::InvalidPath);
    std::shared_ptr<Node> up;
    for (const auto& [parent, name] : p->names) {
      if ((up = parent.lock())) break;
    }
    p = up;
  }
  // An open handle blocks the move unless it was opened with delete sharing. The same condition on
  // the entry to be replaced gives AccessDenied instead of FileBusy.
  for (const auto& [value, open] : opens_) {
    if (open->node == moving && !(open->share & shareDelete)) return fail(Error::FileBusy);
  }
  if (to->node) {
    if (!replace) return fail(Error::PathAlreadyExists);
    // A folder is not replaced even when replace is set. A folder link has the kind symlink and
    // can be.
    if (to->node->kind == FileKind::directory) return fail(Error::AccessDenied);
    for (const auto& [value, open] : opens_) {
      if (open->node == to->node && !(open->share & shareDelete)) return fail(Error::AccessDenied);
    }
    auto& names = to->node->names;
    // Only the replaced name is dropped. Other hard links of that file stay valid, and their link
    // count falls by one.
    std::erase_if(names, [&](const auto& entry) {
      auto parent = entry.first.lock();
      return parent == to->parent && CaseLess{}(entry.second, to->name) == false &&
             CaseLess{}(to->name, entry.second) == false;
    });
  }
  // All checks are done by now, so a refused rename has changed nothing. moving holds the node
  // while it is in no folder.
  from->parent->children.erase(from->name);
  std::erase_if(moving->names, [&](const auto& entry) {
    auto parent = entry.first.lock();
    return parent == from->parent && !CaseLess{}(entry.second, from->name) &&
           !CaseLess{}(from->name, entry.second);
  });
  moving->names.emplace_back(to->parent, to->name);
  // Erased before the insert so that the key takes the new spelling; assigning over an entry
  // "FILE" with the name "file" would keep "FILE".
  to->parent->children.erase(to->name);
  to->parent->children[to->name] = moving;
  return {};
}

Status MemoryFileSystem::remove(FileHandle dir, std::string_view name) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::remove));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (!where->node) return fail(Error::FileNotFound);
  if (!where->parent) return fail(Error::InvalidPath);
  // Only real folders have to be empty. A link is removed as itself, and its target is not
  // touched.
  if (where->node->kind == FileKind::directory && !where->node->children.empty()) {
    return fail(Error::DirNotEmpty);
  }
  // Handles opened with delete sharing do not block the removal. They keep the node and its
  // content alive until they are closed, though its name is gone at once.
  for (const auto& [value, open] : opens_) {
    if (open->node == where->node && !(open->share & shareDelete)) return fail(Error::FileBusy);
  }
  auto node = where->node;
  where->parent->children.erase(where->name);
  std::erase_if(node->names, [&](const auto& entry) {
    auto parent = entry.first.lock();
    return parent == where->parent && !CaseLess{}(entry.second, where->name) &&
           !CaseLess{}(where->name, entry.second);
  });
  return {};
}

Status MemoryFileSystem::createHardLink(FileHandle target, FileHandle dir, std::string_view name) {
  std::lock_guard lock(mutex_);
  // Tested before injected, so a cancelled call is not counted and uses up no injected failure.
  if (cancelled_) return fail(Error::Canceled);
  HM_TRY(injected(FsOp::createHardLink));
  Open* open = findOpen(target);
  if (open == nullptr) return fail(Error::InvalidPath);
  if (open->node->kind != FileKind::file) return fail(Error::AccessDenied);
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (where->parent && where->parent->kind == FileKind::symlink) return fail(kInsideLink);
  if (!where->parent) return fail(Error::InvalidPath);
  if (where->node) return fail(Error::PathAlreadyExists);
  // The new name is recorded on the same node, so content, id and lock are shared between the
  // names and the link count rises by one.
  open->node->names.emplace_back(where->parent, where->name);
  where->parent->children[where->name] = open->node;
  return {};
}

Status MemoryFileSystem::createSymlink(FileHandle dir, std::string_view name,
                                       std::string_view target, bool directory) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::createSymlink));
  if (target.empty()) return fail(Error::InvalidLinkTarget);
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (where->parent && where->parent->kind == FileKind::symlink) return fail(kInsideLink);
  if (!where->parent) return fail(Error::InvalidPath);
  if (where->node) return fail(Error::PathAlreadyExists);
  auto node = std::make_shared<Node>();
  node->kind = FileKind::symlink;
  node->target = std::string(target);
  // The target is stored with backslashes, so readSymlink returns "a\b" for a link made with
  // "a/b". Whether the target exists is not checked. addSymlink, by contrast, stores its target as
  // given.
  std::replace(node->target.begin(), node->target.end(), '/', '\\');
  node->directoryLink = directory;
  node->id = nextFileId_++;
  node->names.emplace_back(where->parent, where->name);
  where->parent->children[where->name] = node;
  return {};
}

Result<std::string> MemoryFileSystem::readSymlink(FileHandle dir, std::string_view name,
                                                  std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::readSymlink));
  auto where = locate(dir, name, false);
  if (!where) return fail(where.error());
  if (!where->node) return fail(Error::FileNotFound);
  if (where->node->kind != FileKind::symlink) return fail(Error::InvalidPath);
  // The limit is in bytes and inclusive. A longer target is an error and is not cut short.
  if (where->node->target.size() > maxBytes) return fail(Error::NameTooLong);
  return where->node->target;
}

Result<std::string> MemoryFileSystem::realPath(FileHandle handle) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::realPath));
  Open* open = findOpen(handle);
  if (open == nullptr) return fail(Error::InvalidPath);
  std::string path = pathOf(*open->node);
  // pathOf gives a root as "D:", the only result of two characters, and it becomes "D:\" here.
  if (path.size() == 2) path += '\\';
  return path;
}

Result<bool> MemoryFileSystem::tryLockExclusive(FileHandle file) {
  std::lock_guard lock(mutex_);
  HM_TRY(injected(FsOp::lock));
  Open* open = findOpen(file);
  if (open == nullptr) return fail(Error::InvalidPath);
  // A locked file gives false and not an error, even when the same handle asks again. The lock
  // sits on the node, so handles opened through different hard links compete for it. Reads and
  // writes do not look at it.
  if (open->node->lockOwner != 0) return false;
  open->node->lockOwner = file.value;
  return true;
}

}  // namespace hm::test
