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

#include <cstdint>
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
};

}  // namespace hm::test
