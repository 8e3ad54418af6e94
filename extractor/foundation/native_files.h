#pragma once
// The file layer every part of the extractor goes through: opening, creating, reading,
// writing, renaming, deleting and linking entries relative to an open folder handle,
// never following a symbolic link or junction. `FileSystem` is a small abstract
// interface so that the archive code and its callers can run against an in-memory fake
// in tests; `nativeFileSystem()` is the real implementation over the NT file calls.
//
// Names and paths are UTF-8 (WTF-8) strings.
// - With a folder handle `dir`, `name` is ONE component (no '/', '\' or ':'), or "." for the
//   folder itself; anything else is `InvalidPath`. One component at a time is what keeps
//   a link in the middle of a path from ever being followed.
// - With the empty handle (`FileHandle{}`), `name` is an absolute Windows path
//   ("C:\x\y"). The last component is still opened without following a link; folders
//   above it are resolved by Windows as usual (callers that need a genuine location
//   compare real paths).
//
// Error names: `FileNotFound` (missing entry, missing parent, or deletion pending),
// `PathAlreadyExists`, `NotDir`, `IsDir`, `DirNotEmpty`, `AccessDenied`,
// `PermissionDenied` (a privilege is missing), `FileBusy` (sharing or lock conflict),
// `NameTooLong`, `InvalidPath`, `NoSpaceLeft`, `DiskQuota`, `ReadOnlyFileSystem`,
// `CrossDevice`, `LinkQuotaExceeded`, `OperationUnsupported` (such as symbolic links where
// the file system cannot store them), `OutOfMemory`, `SystemResources`, `SymLinkLoop`,
// `Unexpected` (an unmapped platform status).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "extractor/foundation/error.h"

namespace hm {

// An open file or folder of a `FileSystem`. A plain value: it owns nothing by itself
// (see `UniqueFileHandle`). For the native file system the value is the Windows HANDLE
// (`toNativeHandle`). The empty handle (value 0) stands for "no folder": the name is then
// an absolute path.
struct FileHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const noexcept { return value != 0; }
  friend bool operator==(FileHandle, FileHandle) = default;
};

// What a stat reports about an entry. Symbolic links and junctions (any name-surrogate
// reparse point) are `symlink`; other reparse points, devices and the like are `other`.
enum class FileKind : std::uint8_t { file, directory, symlink, other };

struct FileStat {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;      // bytes of data (0 for folders and links)
  std::uint64_t fileId = 0;    // the file index: equal for two names of one file (hard links)
  std::uint32_t linkCount = 1; // number of names of the file
};

enum class FileAccess : std::uint8_t { read, write, readWrite };

// Which other openers may share an open file (bit mask).
enum FileShare : std::uint8_t {
  shareNone = 0,
  shareRead = 1,
  shareWrite = 2,
  shareDelete = 4,
  shareAll = shareRead | shareWrite | shareDelete,
};

struct OpenFileOptions {
  FileAccess access = FileAccess::read;
  std::uint8_t share = shareRead | shareDelete;
  // Fail with `IsDir` when the entry is a folder. Without it a folder opens and its
  // kind can be tested with `stat`.
  bool refuseDirectory = false;
  // Also ask for delete access (needed to rename or delete through this handle).
  bool deleteAccess = false;
};

enum class CreateMode : std::uint8_t {
  exclusive,      // fail with `PathAlreadyExists` when the name exists (a link is never followed)
  openOrCreate,   // open an existing regular file, else create
  truncateOrCreate,  // replace an existing file's content, else create
};

struct CreateFileOptions {
  CreateMode mode = CreateMode::exclusive;
  FileAccess access = FileAccess::write;
  std::uint8_t share = shareRead | shareDelete;
  // Hint that the file is written front to back in large pieces (extraction).
  bool sequential = true;
};

struct OpenDirOptions {
  // Open for listing with `listDirectory`. Not needed to open or create entries below.
  bool listing = false;
  // Also ask for delete access (needed to rename or delete the folder through the handle).
  bool deleteAccess = false;
};

struct DirEntry {
  std::string name;  // one component, never "." or ".."
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
};

// Names of one folder, in the order the file system returns them.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // Fills `entry` with the next name and returns true; returns false when the listing is
  // exhausted. "." and ".." are never returned.
  virtual Result<bool> next(DirEntry& entry) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a folder. A symbolic link or junction named by `name` is opened as the link
  // itself (never followed); entries below such a handle are not reachable. A name that
  // is not a folder gives `NotDir`.
  virtual Result<FileHandle> openDirectory(FileHandle dir, std::string_view name,
                                           const OpenDirOptions& options = {}) = 0;

  // Makes a folder; an existing name (of any kind) gives `PathAlreadyExists`.
  virtual Status makeDirectory(FileHandle dir, std::string_view name) = 0;

  // Opens an existing entry as a file without following a link (a link is opened itself).
  virtual Result<FileHandle> openFile(FileHandle dir, std::string_view name,
                                      const OpenFileOptions& options = {}) = 0;

  // Creates (or, by `options.mode`, opens) a regular file.
  virtual Result<FileHandle> createFile(FileHandle dir, std::string_view name,
                                        const CreateFileOptions& options = {}) = 0;

  virtual void close(FileHandle handle) noexcept = 0;

  // Kind, size and identity of an open entry.
  virtual Result<FileStat> stat(FileHandle handle) = 0;

  // Stat of a name without following a link (the link itself is reported).
  virtual Result<FileStat> statAt(FileHandle dir, std::string_view name) = 0;

  // Reads at the file's current position, which advances. 0 means end of file.
  virtual Result<std::size_t> read(FileHandle file, std::span<std::byte> buffer) = 0;

  // Reads at `offset`; the current position is neither used nor to be relied on
  // afterwards. 0 means end of file.
  virtual Result<std::size_t> readAt(FileHandle file, std::uint64_t offset,
                                     std::span<std::byte> buffer) = 0;

  // Writes every byte at the current position, or fails.
  virtual Status write(FileHandle file, std::span<const std::byte> bytes) = 0;

  // Flushes the file's data to disk.
  virtual Status flush(FileHandle file) = 0;

  // Lists a folder opened with `OpenDirOptions::listing`. The listing borrows the handle:
  // keep it open while the listing is used.
  virtual Result<std::unique_ptr<DirectoryListing>> listDirectory(FileHandle dir) = 0;

  // Renames `fromName` below `fromDir` to `toName` below `toDir` (either may be the empty
  // handle with absolute paths). A link is renamed itself. Without `replace`, an existing
  // target gives `PathAlreadyExists`; with it, an existing file is replaced (a folder
  // target gives `AccessDenied` or `PathAlreadyExists` as the platform reports it).
  virtual Status rename(FileHandle fromDir, std::string_view fromName, FileHandle toDir,
                        std::string_view toName, bool replace) = 0;

  // Deletes a file, an empty folder or a link (the link itself, never its target).
  // A folder that is not empty gives `DirNotEmpty`; an entry another process holds open
  // without delete sharing gives `FileBusy`.
  virtual Status remove(FileHandle dir, std::string_view name) = 0;

  // Makes `name` below `dir` a new name (hard link) of the open regular file `target`.
  // An existing name gives `PathAlreadyExists`.
  virtual Status createHardLink(FileHandle target, FileHandle dir, std::string_view name) = 0;

  // Whether this file system's handles are Windows handles (`toNativeHandle` gives them),
  // so that a caller may make NT calls on them directly. Only the native one says so.
  virtual bool holdsWindowsHandles() const noexcept { return false; }

  // Makes a symbolic link `name` below `dir` pointing at `target` ('/'-separated relative
  // text; written with '\' as Windows requires). `directory` chooses a folder link.
  virtual Status createSymlink(FileHandle dir, std::string_view name, std::string_view target,
                               bool directory) = 0;

  // The target text of the symbolic link `name` below `dir`, as stored (with '\').
  // More than `maxBytes` bytes gives `NameTooLong`; a name that is not a link gives
  // `InvalidPath`.
  virtual Result<std::string> readSymlink(FileHandle dir, std::string_view name,
                                          std::size_t maxBytes = 4096) = 0;

  // The real (final) absolute path of an open entry, without any "\\?\" prefix
  // ("C:\Users\u\AppData\Local\app").
  virtual Result<std::string> realPath(FileHandle handle) = 0;

  // Tries to take an exclusive lock on the first byte of an open file without waiting.
  // True: the lock is held until the handle is closed. False: another opener holds it.
  virtual Result<bool> tryLockExclusive(FileHandle file) = 0;

  // Checked before each retry of an interrupted platform call; an error ends the work.
  virtual Status checkCancelled() { return {}; }
};

// The real implementation over the NT file calls. One process-wide instance; it keeps no
// per-call state and may be used from any thread.
FileSystem& nativeFileSystem() noexcept;

// The Windows HANDLE behind a handle of `nativeFileSystem()`, and the other way round.
inline void* toNativeHandle(FileHandle handle) noexcept {
  return reinterpret_cast<void*>(handle.value);
}
inline FileHandle fromNativeHandle(void* handle) noexcept {
  return FileHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

// Owns a handle of one `FileSystem`: closed exactly once, on every path.
class UniqueFileHandle {
 public:
  UniqueFileHandle() noexcept = default;
  UniqueFileHandle(FileSystem& fs, FileHandle handle) noexcept : fs_(&fs), handle_(handle) {}
  UniqueFileHandle(const UniqueFileHandle&) = delete;
  UniqueFileHandle& operator=(const UniqueFileHandle&) = delete;
  UniqueFileHandle(UniqueFileHandle&& other) noexcept
      : fs_(other.fs_), handle_(std::exchange(other.handle_, FileHandle{})) {}
  UniqueFileHandle& operator=(UniqueFileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fs_ = other.fs_;
      handle_ = std::exchange(other.handle_, FileHandle{});
    }
    return *this;
  }
  ~UniqueFileHandle() { reset(); }

  FileHandle get() const noexcept { return handle_; }
  FileSystem* fileSystem() const noexcept { return fs_; }
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
  FileHandle release() noexcept { return std::exchange(handle_, FileHandle{}); }
  void reset() noexcept {
    if (handle_ && fs_ != nullptr) fs_->close(handle_);
    handle_ = FileHandle{};
  }

 private:
  FileSystem* fs_ = nullptr;
  FileHandle handle_{};
};

// Convenience wrappers returning owned handles.
Result<UniqueFileHandle> openDirectoryOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                            const OpenDirOptions& options = {});
Result<UniqueFileHandle> openFileOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                       const OpenFileOptions& options = {});
Result<UniqueFileHandle> createFileOwned(FileSystem& fs, FileHandle dir, std::string_view name,
                                         const CreateFileOptions& options = {});

// Reads at `offset` until `buffer` is full or the file ends; returns the bytes read.
Result<std::size_t> readFullAt(FileSystem& fs, FileHandle file, std::uint64_t offset,
                               std::span<std::byte> buffer);

// Writes `text` at the current position.
inline Status writeText(FileSystem& fs, FileHandle file, std::string_view text) {
  return fs.write(file, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// Walks the names of the folder `dir` (opened for listing) in listing order, calling
// `visit` for each; `visit` answers whether to go on. An error of the listing or of
// `visit` ends the walk and is returned.
Status forEachDirectoryEntry(FileSystem& fs, FileHandle dir,
                             const std::function<Result<bool>(const DirEntry&)>& visit);

// Whether `name` below `dir` is a folder with nothing in it. Anything that is not a folder
// (a link included: none is followed) is not. Errors of the look and of the listing.
Result<bool> isEmptyDirectory(FileSystem& fs, FileHandle dir, std::string_view name);

// Deletes `name` below `dir` and, when it is a folder, everything in it, depth first.
// Links are deleted themselves and never entered. A missing `name` gives `FileNotFound`.
Status removeTree(FileSystem& fs, FileHandle dir, std::string_view name);

// Collects writes in a buffer the caller provides and passes them to the file in pieces
// of the buffer's size; `finish` writes what is left. No allocation per write.
class BufferedFileWriter {
 public:
  BufferedFileWriter(FileSystem& fs, FileHandle file, std::span<std::byte> buffer) noexcept
      : fs_(fs), file_(file), buffer_(buffer) {}
  Status write(std::span<const std::byte> bytes);
  Status write(std::string_view text) {
    return write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  }
  // Writes the buffered bytes to the file (does not flush to disk).
  Status finish();

 private:
  FileSystem& fs_;
  FileHandle file_;
  std::span<std::byte> buffer_;
  std::size_t used_ = 0;
};

}  // namespace hm
