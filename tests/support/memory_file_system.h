#pragma once
// An in-memory `FileSystem` for tests: folders, regular files, symbolic links (folder and
// file links) and hard links, with Windows' rules where the product relies on them
// (names compared ignoring letter case as the file system folds it, beyond A-Z too;
// links never followed below a folder handle; exclusive create, sharing modes,
// byte-range lock, rename with and without replace).
// It also makes what Wine cannot: symbolic links and junctions, and injected failures.
//
// Absolute paths are "X:\a\b" (either separator); every drive letter exists, empty, until
// something is made on it. Folders above the last component of an absolute path are
// followed when they are links (as Windows does); below a folder handle nothing is.
//
// It can also model a process that dies part way (`cutAt`): the mutating operations of the
// file layer (makeDirectory, createFile, write, flush, rename, remove, createHardLink,
// createSymlink) are counted from 0, together with the machine changes that stand-ins of
// the machine record report through `machineChange` (tool runs, shortcut and registry
// calls). With a cut at k, the k-th operation and every later one fail with `Unexpected`
// and change nothing, as in a process that is no longer there: whatever the code still
// does on its error paths, undo steps included, never lands. Reads go on answering from the
// state the cut left. `dropAllHandles` then takes away what the dead process held (handles
// and the locks they carry).
// The power-cut form (`CutForm::powerCut`) also loses data: names are journaled in order,
// so every folder made, file created, renamed, removed or linked before the cut stays as it
// was; but a file's data is on disk only as of its last flush. At the cut every file
// written (or truncated) since its last flush goes back to its content at that flush, and a
// file created since and never flushed is empty. Files laid out by the set-up calls below
// count as flushed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/native_files.h"

namespace hm::test {

// Operations that can be made to fail with `MemoryFileSystem::injectFailure`.
enum class FsOp : std::uint8_t {
  openDirectory,
  makeDirectory,
  openFile,
  createFile,
  stat,
  read,
  write,
  flush,
  listDirectory,
  rename,
  remove,
  createHardLink,
  createSymlink,
  readSymlink,
  realPath,
  lock,
};

// How a cut ends the process it hits (see the file comment).
enum class CutForm : std::uint8_t {
  kill,      // the process is killed: what it wrote stays, flushed or not
  powerCut,  // the machine loses power: data not yet flushed is lost
};

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;

  // --- Set-up and inspection for tests (absolute paths, parents made as needed). ---
  void addDirectory(std::string_view path);
  void addFile(std::string_view path, std::string_view content);
  // A symbolic link (`directory` false: a file link) or, with `junction`, a junction
  // (reported like a folder link). `target` is stored as given.
  void addSymlink(std::string_view path, std::string_view target, bool directory,
                  bool junction = false);
  // Makes `linkPath` a second name of the file at `existingPath`.
  void addHardLink(std::string_view existingPath, std::string_view linkPath);
  bool exists(std::string_view path) const;
  std::optional<FileKind> kindOf(std::string_view path) const;
  // The content of the regular file at `path` (nullopt when it is not one).
  std::optional<std::string> fileContent(std::string_view path) const;
  // The stored target of the link at `path`.
  std::optional<std::string> linkTarget(std::string_view path) const;
  // Whether the link at `path` was made as a folder link (nullopt when it is no link).
  std::optional<bool> isDirectoryLink(std::string_view path) const;
  // Names directly below the folder at `path`, sorted ignoring case.
  std::vector<std::string> namesIn(std::string_view path) const;
  // Whether the two paths name one file (hard links).
  bool sameFile(std::string_view a, std::string_view b) const;
  // Handles open right now (a test asserts 0 after the code under test returned).
  std::size_t openHandleCount() const;
  // Whether `handle` is still open.
  bool isOpen(FileHandle handle) const;

  // The `skip`+1-th call of `op` from now fails with `error` (once).
  void injectFailure(FsOp op, Error error, int skip = 0);
  // The `skip`+1-th call of `op` from now throws std::bad_alloc (once), as an allocation
  // that fails inside the file layer would.
  void injectAllocationFailure(FsOp op, int skip = 0);
  // Every call of `op` fails with `error` until cleared.
  void failAlways(FsOp op, Error error);
  void clearFailures();
  // Makes `checkCancelled` fail with `Canceled`.
  void setCancelled(bool cancelled);
  // Counts of calls made, per operation.
  std::size_t callCount(FsOp op) const;

  // --- Cut points (see the file comment). ---
  // Starts counting mutating operations from 0 again; with `cut`, the operation of that
  // number and every later one fail. A cut of nullopt only counts.
  void startCounting(std::optional<std::size_t> cut = std::nullopt, CutForm form = CutForm::kill);
  // Mutating operations counted since `startCounting`, cut ones included.
  std::size_t mutationCount() const;
  // Whether the armed cut was reached.
  bool cutReached() const;
  // Ends the cut: from now on operations change the state again (a new process).
  void stopCutting();
  // Keeps a line per counted operation ("rename C:\a\x -> C:\a\y"), for telling which
  // operation a number stands for.
  void keepMutationLog(bool keep);
  std::vector<std::string> mutationLog() const;
  // One machine change made by a stand-in of the machine record: counted, and refused
  // (`Unexpected`) from the cut on, in which case the stand-in must change nothing.
  Status machineChange(std::string_view what);
  // The process died: every handle is gone, and with it every lock.
  void dropAllHandles();

  // A copy of every drive, to start again from (hard links stay one file).
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  // Puts every drive back as the snapshot holds it; every handle is dropped.
  void restore(const Snapshot& snapshot);

  // Every entry below the folder at `path`, depth first in name order: its path relative
  // to `path` ('\'-separated), its kind, a file's content and a link's target.
  struct TreeEntry {
    std::string path;
    FileKind kind = FileKind::other;
    std::string content;
  };
  std::vector<TreeEntry> treeBelow(std::string_view path) const;
  // Removes the entry at `path` (a folder with everything in it) outside any count, as a
  // stand-in for a tool that deletes it.
  void removeEntry(std::string_view path);

  // --- FileSystem ---
  Result<FileHandle> openDirectory(FileHandle dir, std::string_view name,
                                   const OpenDirOptions& options = {}) override;
  Status makeDirectory(FileHandle dir, std::string_view name) override;
  Result<FileHandle> openFile(FileHandle dir, std::string_view name,
                              const OpenFileOptions& options = {}) override;
  Result<FileHandle> createFile(FileHandle dir, std::string_view name,
                                const CreateFileOptions& options = {}) override;
  void close(FileHandle handle) noexcept override;
  Result<FileStat> stat(FileHandle handle) override;
  Result<FileStat> statAt(FileHandle dir, std::string_view name) override;
  Result<std::size_t> read(FileHandle file, std::span<std::byte> buffer) override;
  Result<std::size_t> readAt(FileHandle file, std::uint64_t offset,
                             std::span<std::byte> buffer) override;
  Status write(FileHandle file, std::span<const std::byte> bytes) override;
  Status flush(FileHandle file) override;
  Result<std::unique_ptr<DirectoryListing>> listDirectory(FileHandle dir) override;
  Status rename(FileHandle fromDir, std::string_view fromName, FileHandle toDir,
                std::string_view toName, bool replace) override;
  Status remove(FileHandle dir, std::string_view name) override;
  Status createHardLink(FileHandle target, FileHandle dir, std::string_view name) override;
  Status createSymlink(FileHandle dir, std::string_view name, std::string_view target,
                       bool directory) override;
  Result<std::string> readSymlink(FileHandle dir, std::string_view name,
                                  std::size_t maxBytes = 4096) override;
  Result<std::string> realPath(FileHandle handle) override;
  Result<bool> tryLockExclusive(FileHandle file) override;
  Status checkCancelled() override;

  struct Node;
  struct Open;

 private:
  struct Located;
  Status injected(FsOp op);
  // Counts one mutating operation on `what`; fails from the cut on.
  Status mutation(std::string_view op, const std::function<std::string()>& what);
  std::string targetOf(FileHandle dir, std::string_view name) const;
  void loseUnflushedData();
  Result<Located> locate(FileHandle dir, std::string_view name, bool followFinal) const;
  Result<std::shared_ptr<Node>> walkAbsolute(std::string_view path, bool followFinal,
                                             int depth) const;
  std::shared_ptr<Node> ensureDirectories(std::string_view path);
  Result<FileHandle> addOpen(const std::shared_ptr<Node>& node, bool read, bool write, bool del,
                             std::uint8_t share, bool listing);
  Open* findOpen(FileHandle handle) const;
  std::string pathOf(const Node& node) const;
  FileStat statOf(const Node& node) const;

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<Node> driveRoot(char drive) const;

  // Drives come into being when first looked at.
  mutable std::map<char, std::shared_ptr<Node>> drives_;
  mutable std::uint64_t nextFileId_ = 1;
  std::map<std::uintptr_t, std::unique_ptr<Open>> opens_;
  std::uintptr_t nextHandle_ = 0x1000;
  struct Failure {
    FsOp op;
    Error error;
    int skip;
    bool always;
    bool throws = false;
  };
  std::vector<Failure> failures_;
  std::map<FsOp, std::size_t> calls_;
  bool cancelled_ = false;

  std::size_t mutations_ = 0;
  std::optional<std::size_t> cut_;
  CutForm cutForm_ = CutForm::kill;
  bool cutReached_ = false;
  bool keepLog_ = false;
  std::vector<std::string> log_;
};

}  // namespace hm::test
