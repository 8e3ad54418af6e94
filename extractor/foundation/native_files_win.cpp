// The file layer over the NT calls. Every entry below a folder handle is reached by one
// component relative to that handle (RootDirectory), and every open carries
// FILE_OPEN_REPARSE_POINT, so a symbolic link or junction is opened as itself and never
// followed. Handles are synchronous (they keep a file position) and are the value of a
// `FileHandle`.

#include "extractor/foundation/native_files.h"

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "extractor/foundation/read_only_deletion.h"
#include "extractor/foundation/system_error_names.h"
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/wide_text.h"

extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                          PLARGE_INTEGER, PULONG);
NTSTATUS NTAPI NtWriteFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                           PLARGE_INTEGER, PULONG);
NTSTATUS NTAPI NtFlushBuffersFile(HANDLE, PIO_STATUS_BLOCK);
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                    ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                    BOOLEAN);
}

namespace hm {

namespace {

Error mapStatus(NTSTATUS status) noexcept { return errorFromNtStatus(status); }

HANDLE native(FileHandle handle) noexcept { return static_cast<HANDLE>(toNativeHandle(handle)); }

// An NT name for one open: a component relative to a folder (in a stack buffer for the
// common short names) or a full NT path converted from an absolute Windows path.
class NtName {
 public:
  NtName() noexcept = default;
  NtName(const NtName&) = delete;
  NtName& operator=(const NtName&) = delete;
  ~NtName() {
    if (ownedByRtl_) RtlFreeUnicodeString(&rtl_);
  }

  Status set(FileHandle dir, std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return fail(Error::InvalidPath);
    if (dir) {
      if (name == ".") return setUnits(L"", 0);
      // ':' would name an alternate data stream of a file, not an entry of the folder.
      if (name == ".." || name.find_first_of("/\\:") != std::string_view::npos) {
        return fail(Error::InvalidPath);
      }
      bool ascii = name.size() < std::size(stack_) &&
                   std::all_of(name.begin(), name.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (ascii) {
        for (std::size_t i = 0; i < name.size(); ++i) stack_[i] = static_cast<wchar_t>(name[i]);
        return setUnits(stack_, name.size());
      }
      HM_TRY_ASSIGN(auto wide, toWide(name));
      heap_ = std::move(wide);
      return setUnits(heap_.data(), heap_.size());
    }
    // Without a folder only absolute paths are taken: a relative one would silently
    // depend on the current folder.
    bool driveAbsolute = name.size() >= 3 && name[1] == ':' && (name[2] == '\\' || name[2] == '/') &&
                         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    bool uncOrDevice = name.size() >= 3 && (name[0] == '\\' || name[0] == '/') &&
                       (name[1] == '\\' || name[1] == '/');
    if (!driveAbsolute && !uncOrDevice) return fail(Error::InvalidPath);
    HM_TRY_ASSIGN(auto wide, toWide(name));
    if (!RtlDosPathNameToNtPathName_U(wide.c_str(), &rtl_, nullptr, nullptr)) {
      return fail(Error::InvalidPath);
    }
    ownedByRtl_ = true;
    return {};
  }

  UNICODE_STRING* get() noexcept { return &rtl_; }
  std::wstring_view units() const noexcept {
    return std::wstring_view(rtl_.Buffer, rtl_.Length / sizeof(wchar_t));
  }

 private:
  Status setUnits(const wchar_t* units, std::size_t count) {
    if (count * sizeof(wchar_t) > 0xFFFC) return fail(Error::NameTooLong);
    rtl_.Buffer = const_cast<wchar_t*>(units);
    rtl_.Length = static_cast<USHORT>(count * sizeof(wchar_t));
    rtl_.MaximumLength = rtl_.Length;
    return {};
  }

  wchar_t stack_[256];
  std::wstring heap_;
  UNICODE_STRING rtl_{};
  bool ownedByRtl_ = false;
};

struct OpenRequest {
  ACCESS_MASK access;
  ULONG share;
  ULONG disposition;
  ULONG options;
};

Result<HANDLE> ntOpen(FileHandle dir, std::string_view name, const OpenRequest& request) {
  NtName ntName;
  HM_TRY(ntName.set(dir, name));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, ntName.get(), OBJ_CASE_INSENSITIVE,
                             dir ? native(dir) : nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  NTSTATUS status = NtCreateFile(&handle, request.access | SYNCHRONIZE, &attributes, &io, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, request.share, request.disposition,
                                 request.options | FILE_SYNCHRONOUS_IO_NONALERT |
                                     FILE_OPEN_REPARSE_POINT,
                                 nullptr, 0);
  if (!NT_SUCCESS(status)) return fail(mapStatus(status));
  return handle;
}

ULONG shareBits(std::uint8_t share) noexcept {
  ULONG bits = 0;
  if (share & shareRead) bits |= FILE_SHARE_READ;
  if (share & shareWrite) bits |= FILE_SHARE_WRITE;
  if (share & shareDelete) bits |= FILE_SHARE_DELETE;
  return bits;
}

ACCESS_MASK accessBits(FileAccess access) noexcept {
  switch (access) {
    case FileAccess::read:
      return FILE_GENERIC_READ;
    case FileAccess::write:
      return FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case FileAccess::readWrite:
      return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  }
  return FILE_GENERIC_READ;
}

FileKind kindFromAttributes(ULONG attributes, ULONG reparseTag) noexcept {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return IsReparseTagNameSurrogate(reparseTag) ? FileKind::symlink : FileKind::other;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
  return FileKind::file;
}

// The reparse data of a symbolic link, as the file system stores it.
struct SymlinkReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};
struct MountPointReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  WCHAR PathBuffer[1];
};

// The deletion calls on one open handle: the disposition, and the read-only attribute
// that may refuse it.
class OpenNameOnHandle final : public OpenNameForDeletion {
 public:
  explicit OpenNameOnHandle(HANDLE handle) : handle_(handle) {}

  Result<bool> markForDeletion() override {
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(handle_, &io, &disposition, sizeof disposition,
                                           FileDispositionInformation);
    if (status == STATUS_CANNOT_DELETE) return false;
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    return true;
  }

  Result<bool> readOnly() override {
    HM_TRY_ASSIGN(auto basic, queryBasic());
    return (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  }

  Status clearReadOnly() override {
    HM_TRY_ASSIGN(auto basic, queryBasic());
    // Zero times leave the file's times as they are.
    FILE_BASIC_INFORMATION change{};
    change.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(handle_, &io, &change, sizeof change, FileBasicInformation);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    return {};
  }

 private:
  Result<FILE_BASIC_INFORMATION> queryBasic() {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtQueryInformationFile(handle_, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    return basic;
  }

  HANDLE handle_;
};

constexpr std::size_t kListingBufferBytes = 64 * 1024;

class NtDirectoryListing final : public DirectoryListing {
 public:
  explicit NtDirectoryListing(HANDLE dir) : dir_(dir), buffer_(kListingBufferBytes / 8) {}

  Result<bool> next(DirEntry& entry) override {
    for (;;) {
      if (current_ == nullptr) {
        if (done_) return false;
        IO_STATUS_BLOCK io{};
        NTSTATUS status = NtQueryDirectoryFile(dir_, nullptr, nullptr, nullptr, &io, buffer_.data(),
                                               static_cast<ULONG>(buffer_.size() * 8),
                                               FileFullDirectoryInformation, FALSE, nullptr, FALSE);
        if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
          done_ = true;
          return false;
        }
        if (!NT_SUCCESS(status)) return fail(mapStatus(status));
        if (io.Information == 0) {
          done_ = true;
          return false;
        }
        current_ = reinterpret_cast<const unsigned char*>(buffer_.data());
      }
      const auto* info = reinterpret_cast<const FullDirInfo*>(current_);
      current_ = info->NextEntryOffset == 0 ? nullptr : current_ + info->NextEntryOffset;
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name == L"." || name == L"..") continue;
      entry.name = fromWide(name);
      // With a reparse point, the EA size field holds the reparse tag.
      entry.kind = kindFromAttributes(info->FileAttributes, info->EaSize);
      entry.size = entry.kind == FileKind::file ? static_cast<std::uint64_t>(info->EndOfFile.QuadPart) : 0;
      return true;
    }
  }

 private:
  struct FullDirInfo {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    WCHAR FileName[1];
  };

  HANDLE dir_;
  std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as the entries require
  const unsigned char* current_ = nullptr;
  bool done_ = false;
};

class NtFileSystem final : public FileSystem {
 public:
  Result<FileHandle> openDirectory(FileHandle dir, std::string_view name,
                                   const OpenDirOptions& options) override {
    ACCESS_MASK access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    if (options.listing) access |= FILE_LIST_DIRECTORY;
    if (options.deleteAccess) access |= DELETE;
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                          FILE_DIRECTORY_FILE}));
    return fromNativeHandle(handle);
  }

  Status makeDirectory(FileHandle dir, std::string_view name) override {
    if (name == ".") return fail(Error::PathAlreadyExists);
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_CREATE, FILE_DIRECTORY_FILE}));
    UniqueHandle guard(handle);
    return {};
  }

  Result<FileHandle> openFile(FileHandle dir, std::string_view name,
                              const OpenFileOptions& options) override {
    ACCESS_MASK access = accessBits(options.access);
    if (options.deleteAccess) access |= DELETE;
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {access, shareBits(options.share), FILE_OPEN,
                          options.refuseDirectory ? ULONG{FILE_NON_DIRECTORY_FILE} : ULONG{0}}));
    return fromNativeHandle(handle);
  }

  Result<FileHandle> createFile(FileHandle dir, std::string_view name,
                                const CreateFileOptions& options) override {
    ULONG disposition = FILE_CREATE;
    if (options.mode == CreateMode::openOrCreate) disposition = FILE_OPEN_IF;
    if (options.mode == CreateMode::truncateOrCreate) disposition = FILE_OVERWRITE_IF;
    ULONG createOptions = FILE_NON_DIRECTORY_FILE;
    if (options.sequential) createOptions |= FILE_SEQUENTIAL_ONLY;
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {accessBits(options.access), shareBits(options.share), disposition,
                          createOptions}));
    return fromNativeHandle(handle);
  }

  void close(FileHandle handle) noexcept override {
    if (handle) NtClose(native(handle));
  }

  Result<FileStat> stat(FileHandle handle) override {
    IO_STATUS_BLOCK io{};
    FILE_ATTRIBUTE_TAG_INFORMATION tag{};
    NTSTATUS status = NtQueryInformationFile(native(handle), &io, &tag, sizeof tag,
                                             FileAttributeTagInformation);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    FILE_STANDARD_INFORMATION standard{};
    status = NtQueryInformationFile(native(handle), &io, &standard, sizeof standard,
                                    FileStandardInformation);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    FILE_INTERNAL_INFORMATION internal{};
    status = NtQueryInformationFile(native(handle), &io, &internal, sizeof internal,
                                    FileInternalInformation);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    FileStat result;
    result.kind = kindFromAttributes(tag.FileAttributes, tag.ReparseTag);
    if (result.kind == FileKind::file && standard.Directory) result.kind = FileKind::directory;
    result.size = result.kind == FileKind::file ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0;
    result.fileId = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    result.linkCount = standard.NumberOfLinks;
    return result;
  }

  Result<FileStat> statAt(FileHandle dir, std::string_view name) override {
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_OPEN, 0}));
    UniqueHandle guard(handle);
    return stat(fromNativeHandle(guard.get()));
  }

  Result<std::size_t> read(FileHandle file, std::span<std::byte> buffer) override {
    return readImpl(file, nullptr, buffer);
  }

  Result<std::size_t> readAt(FileHandle file, std::uint64_t offset,
                             std::span<std::byte> buffer) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return readImpl(file, &at, buffer);
  }

  Status write(FileHandle file, std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      IO_STATUS_BLOCK io{};
      NTSTATUS status = NtWriteFile(native(file), nullptr, nullptr, nullptr, &io,
                                    const_cast<std::byte*>(bytes.data()), piece, nullptr, nullptr);
      if (!NT_SUCCESS(status)) return fail(mapStatus(status));
      if (io.Information == 0) return fail(Error::NoSpaceLeft);
      bytes = bytes.subspan(io.Information);
    }
    return {};
  }

  Status flush(FileHandle file) override {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtFlushBuffersFile(native(file), &io);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    return {};
  }

  Result<std::unique_ptr<DirectoryListing>> listDirectory(FileHandle dir) override {
    try {
      return std::unique_ptr<DirectoryListing>(new NtDirectoryListing(native(dir)));
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
  }

  Status rename(FileHandle fromDir, std::string_view fromName, FileHandle toDir,
                std::string_view toName, bool replace) override {
    HM_TRY_ASSIGN(auto source, ntOpen(fromDir, fromName,
                         {DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0}));
    UniqueHandle guard(source);
    NtName target;
    HM_TRY(target.set(toDir, toName));
    if (target.units().empty()) return fail(Error::InvalidPath);
    return setNameInformation(source, FileRenameInformation, replace, toDir, target.units());
  }

  Status remove(FileHandle dir, std::string_view name) override {
    if (name == ".") return fail(Error::InvalidPath);
    OpenRequest request{DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0};
    auto handle = ntOpen(dir, name, request);
    if (!handle && handle.error() == Error::AccessDenied) {
      request.access = DELETE | FILE_READ_ATTRIBUTES;
      handle = ntOpen(dir, name, request);
    }
    if (!handle) return fail(handle.error());
    UniqueHandle guard(*handle);
    // A read-only file: users expect an uninstall to remove it all the same.
    OpenNameOnHandle open(*handle);
    HM_TRY_ASSIGN(bool marked, markForDeletionClearingReadOnly(open));
    if (!marked) return fail(mapStatus(STATUS_CANNOT_DELETE));
    return {};
  }

  bool holdsWindowsHandles() const noexcept override { return true; }

  Status createHardLink(FileHandle target, FileHandle dir, std::string_view name) override {
    NtName link;
    HM_TRY(link.set(dir, name));
    if (link.units().empty()) return fail(Error::InvalidPath);
    // An interrupted call is repeated, but a bounded number of times: a handle whose calls
    // keep being cancelled must not hang the caller.
    constexpr int kMaxInterruptedRetries = 16;
    for (int tries = 0; tries <= kMaxInterruptedRetries; ++tries) {
      HM_TRY(checkCancelled());
      auto linked = setNameInformationRaw(native(target), FileLinkInformation, false, dir,
                                          link.units());
      if (linked == STATUS_CANCELLED) continue;
      if (!NT_SUCCESS(linked)) return fail(mapStatus(linked));
      return {};
    }
    return fail(Error::Canceled);
  }

  Status createSymlink(FileHandle dir, std::string_view name, std::string_view target,
                       bool directory) override {
    if (target.empty()) return fail(Error::InvalidLinkTarget);
    HM_TRY_ASSIGN(auto wideTarget, toWide(target));
    std::replace(wideTarget.begin(), wideTarget.end(), L'/', L'\\');
    std::size_t nameBytes = wideTarget.size() * sizeof(wchar_t);
    std::size_t dataBytes = offsetof(SymlinkReparseData, PathBuffer) + 2 * nameBytes;
    if (dataBytes > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return fail(Error::NameTooLong);

    HM_TRY_ASSIGN(auto created, ntOpen(dir, name,
                          {FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_CREATE,
                           directory ? ULONG{FILE_DIRECTORY_FILE} : ULONG{FILE_NON_DIRECTORY_FILE}}));
    UniqueHandle guard(created);

    std::vector<std::uint64_t> storage((dataBytes + 7) / 8 + 1);
    auto* data = reinterpret_cast<SymlinkReparseData*>(storage.data());
    data->ReparseTag = IO_REPARSE_TAG_SYMLINK;
    data->ReparseDataLength = static_cast<USHORT>(dataBytes - offsetof(SymlinkReparseData, SubstituteNameOffset));
    data->SubstituteNameOffset = 0;
    data->SubstituteNameLength = static_cast<USHORT>(nameBytes);
    data->PrintNameOffset = static_cast<USHORT>(nameBytes);
    data->PrintNameLength = static_cast<USHORT>(nameBytes);
    data->Flags = SYMLINK_FLAG_RELATIVE;
    std::memcpy(data->PathBuffer, wideTarget.data(), nameBytes);
    std::memcpy(reinterpret_cast<char*>(data->PathBuffer) + nameBytes, wideTarget.data(), nameBytes);

    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtFsControlFile(created, nullptr, nullptr, nullptr, &io,
                                      FSCTL_SET_REPARSE_POINT, data, static_cast<ULONG>(dataBytes),
                                      nullptr, 0);
    if (!NT_SUCCESS(status)) {
      // Never leave a plain file or folder where the link should be.
      FILE_DISPOSITION_INFORMATION disposition{TRUE};
      NtSetInformationFile(created, &io, &disposition, sizeof disposition,
                           FileDispositionInformation);
      guard.reset();
      if (status == STATUS_PRIVILEGE_NOT_HELD) {
        // Without the link privilege, Windows in developer mode still lets
        // CreateSymbolicLinkW make the link when asked to allow unprivileged creation.
        return createSymlinkUnprivileged(dir, name, wideTarget, directory);
      }
      return fail(mapStatus(status));
    }
    return {};
  }

  Result<std::string> readSymlink(FileHandle dir, std::string_view name,
                                  std::size_t maxBytes) override {
    HM_TRY_ASSIGN(auto handle, ntOpen(dir, name,
                         {FILE_READ_ATTRIBUTES | FILE_READ_EA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0}));
    UniqueHandle guard(handle);
    std::vector<std::uint64_t> storage(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / 8);
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtFsControlFile(handle, nullptr, nullptr, nullptr, &io,
                                      FSCTL_GET_REPARSE_POINT, nullptr, 0, storage.data(),
                                      MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
    ULONG tag = *reinterpret_cast<const ULONG*>(bytes);
    std::wstring_view text;
    auto pick = [&](const WCHAR* pathBuffer, USHORT subOff, USHORT subLen, USHORT printOff,
                    USHORT printLen) {
      const auto* base = reinterpret_cast<const unsigned char*>(pathBuffer);
      if (printLen != 0) {
        text = std::wstring_view(reinterpret_cast<const wchar_t*>(base + printOff), printLen / 2);
      } else {
        text = std::wstring_view(reinterpret_cast<const wchar_t*>(base + subOff), subLen / 2);
      }
    };
    if (tag == IO_REPARSE_TAG_SYMLINK) {
      const auto* d = reinterpret_cast<const SymlinkReparseData*>(bytes);
      pick(d->PathBuffer, d->SubstituteNameOffset, d->SubstituteNameLength, d->PrintNameOffset,
           d->PrintNameLength);
    } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
      const auto* d = reinterpret_cast<const MountPointReparseData*>(bytes);
      pick(d->PathBuffer, d->SubstituteNameOffset, d->SubstituteNameLength, d->PrintNameOffset,
           d->PrintNameLength);
    } else {
      return fail(Error::InvalidPath);
    }
    std::string result = fromWide(text);
    if (result.size() > maxBytes) return fail(Error::NameTooLong);
    return result;
  }

  Result<std::string> realPath(FileHandle handle) override {
    wchar_t stackBuffer[MAX_PATH + 1];
    std::wstring heap;
    wchar_t* buffer = stackBuffer;
    DWORD capacity = static_cast<DWORD>(std::size(stackBuffer));
    DWORD length = GetFinalPathNameByHandleW(native(handle), buffer, capacity,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= capacity) {
      heap.resize(length + 1);
      buffer = heap.data();
      capacity = static_cast<DWORD>(heap.size());
      length = GetFinalPathNameByHandleW(native(handle), buffer, capacity,
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length >= capacity) return fail(Error::Unexpected);
    }
    if (length == 0) return fail(errorFromWin32(GetLastError()));
    std::wstring_view path(buffer, length);
    if (path.starts_with(L"\\\\?\\UNC\\")) {
      std::string result = "\\\\";
      result += fromWide(path.substr(8));
      return result;
    }
    if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    return fromWide(path);
  }

  Result<bool> tryLockExclusive(FileHandle file) override {
    OVERLAPPED overlapped{};
    if (LockFileEx(native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &overlapped)) {
      return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    if (error == ERROR_ACCESS_DENIED) return fail(Error::AccessDenied);
    return fail(Error::Unexpected);
  }

 private:
  Result<std::size_t> readImpl(FileHandle file, LARGE_INTEGER* offset, std::span<std::byte> buffer) {
    if (buffer.empty()) return std::size_t{0};
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 1u << 30));
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtReadFile(native(file), nullptr, nullptr, nullptr, &io, buffer.data(), piece, offset, nullptr);
    if (status == STATUS_END_OF_FILE) return std::size_t{0};
    if (status == STATUS_PENDING) status = io.Status;
    if (!NT_SUCCESS(status)) {
      if (status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_INVALID_DEVICE_REQUEST) {
        return fail(Error::IsDir);
      }
      return fail(mapStatus(status));
    }
    return static_cast<std::size_t>(io.Information);
  }

  Status createSymlinkUnprivileged(FileHandle dir, std::string_view name,
                                   const std::wstring& target, bool directory) {
    if (!dir) return fail(Error::PermissionDenied);
    auto folder = realPath(dir);
    if (!folder) return fail(Error::PermissionDenied);
    auto wideFolder = toWide(*folder);
    auto wideName = toWide(name);
    if (!wideFolder || !wideName) return fail(Error::PermissionDenied);
    std::wstring path;
    if (wideFolder->starts_with(L"\\\\")) {
      path.append(L"\\\\?\\UNC\\").append(std::wstring_view(*wideFolder).substr(2));
    } else {
      path.append(L"\\\\?\\").append(*wideFolder);
    }
    if (!path.ends_with(L'\\')) path += L'\\';
    path += *wideName;
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (CreateSymbolicLinkW(path.c_str(), target.c_str(), flags)) {
      // Some emulations answer success without making anything: believe only a stat.
      auto made = statAt(dir, name);
      if (made && made->kind == FileKind::symlink) return {};
      return fail(Error::OperationUnsupported);
    }
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return fail(Error::PathAlreadyExists);
    return fail(Error::PermissionDenied);
  }

  static NTSTATUS setNameInformationRaw(HANDLE handle, FILE_INFORMATION_CLASS infoClass,
                                        bool replace, FileHandle rootDir, std::wstring_view name) {
    // FILE_LINK_INFORMATION and FILE_RENAME_INFORMATION share one layout.
    std::size_t bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * sizeof(wchar_t);
    alignas(8) unsigned char stackStorage[offsetof(FILE_RENAME_INFORMATION, FileName) + 600];
    std::vector<std::uint64_t> heap;
    void* storage = stackStorage;
    if (bytes > sizeof stackStorage) {
      heap.resize(bytes / 8 + 1);
      storage = heap.data();
    }
    auto* info = static_cast<FILE_RENAME_INFORMATION*>(storage);
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = rootDir ? native(rootDir) : nullptr;
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(handle, &io, info, static_cast<ULONG>(bytes), infoClass);
  }

  static Status setNameInformation(HANDLE handle, FILE_INFORMATION_CLASS infoClass, bool replace,
                                   FileHandle rootDir, std::wstring_view name) {
    NTSTATUS status = setNameInformationRaw(handle, infoClass, replace, rootDir, name);
    if (!NT_SUCCESS(status)) return fail(mapStatus(status));
    return {};
  }
};

}  // namespace

FileSystem& nativeFileSystem() noexcept {
  static NtFileSystem instance;
  return instance;
}

}  // namespace hm
