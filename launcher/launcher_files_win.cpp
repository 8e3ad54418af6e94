#include "launcher/launcher_files.h"

#include <windows.h>

#include "common/capped_read.h"
#include "common/owned_handle_win.h"
#include "launcher/launcher_text.h"

namespace hm::launcher {
namespace {

LauncherError openError(DWORD code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return LauncherError::FileNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return LauncherError::AccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return LauncherError::OutOfMemory;
    default:
      return LauncherError::ReadFailed;
  }
}

}  // namespace

LResult<std::string> readWholeFile(std::string_view path, std::size_t limit) {
  auto wide = toWide(path);
  if (!wide) return lfail(wide.error());
  // Backup semantics let a folder open too, so that it is reported as one.
  const common::OwnedHandle file(CreateFileW(wide->c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return lfail(openError(GetLastError()));

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return lfail(LauncherError::ReadFailed);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return lfail(LauncherError::IsDir);
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (limit == 0) return lfail(LauncherError::StreamTooLong);

  std::string bytes;
  const auto outcome = common::readCapped(
      [&](std::span<char> buffer) -> std::optional<std::size_t> {
        DWORD got = 0;
        const DWORD want = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr)) return std::nullopt;
        return got;
      },
      limit - 1, size, bytes);
  if (outcome == common::CappedReadOutcome::tooLong) return lfail(LauncherError::StreamTooLong);
  if (outcome == common::CappedReadOutcome::readFailed) return lfail(LauncherError::ReadFailed);
  return bytes;
}

bool isRegularFile(std::string_view path) noexcept {
  try {
    auto wide = toWide(path);
    if (!wide) return false;
    // Opening the link itself, never what it points to: a link named like a record is
    // not that record.
    const common::OwnedHandle file(CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
    if (!file) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ==
           0;
  } catch (...) {
    return false;
  }
}

}  // namespace hm::launcher
