/*
 * Two switches translate Windows failure codes into the error names the rest of the code handles,
 * one for Win32 codes and one for NT statuses. Neither keeps state, and a code that is not listed
 * comes back as the caller's fallback. WIN32_NO_STATUS holds back the few STATUS_ constants
 * windows.h would define itself, since ntstatus.h defines the full set and the two would clash.
 */
#include "extractor/foundation/system_error_names.h"

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

namespace hm {

// Call this only after a failure is known: ERROR_SUCCESS is not listed and would come back as the
// fallback error.
Error errorFromWin32(std::uint32_t code, Win32ErrorNames names) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return Error::FileNotFound;
    case ERROR_ACCESS_DENIED:
      return Error::AccessDenied;
    // The only listed codes whose name the caller can change.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return names.sharingViolation;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return Error::OutOfMemory;
    case ERROR_OPERATION_ABORTED:
      return Error::Canceled;
    case ERROR_FILENAME_EXCED_RANGE:
      return Error::NameTooLong;
    case ERROR_NO_SYSTEM_RESOURCES:
      return Error::SystemResources;
    default:
      return names.fallback;
  }
}

Error errorFromNtStatus(std::int32_t code, Error fallback) noexcept {
  // NTSTATUS is signed, so failure statuses are negative numbers; the cast gives the switch the
  // same type as its STATUS_ labels.
  const NTSTATUS status = static_cast<NTSTATUS>(code);
  switch (status) {
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
    // A file marked for deletion keeps its name until its last handle closes; callers see it as
    // already gone.
    case STATUS_DELETE_PENDING:
      return Error::FileNotFound;
    case STATUS_OBJECT_NAME_COLLISION:
      return Error::PathAlreadyExists;
    case STATUS_NOT_A_DIRECTORY:
      return Error::NotDir;
    case STATUS_FILE_IS_A_DIRECTORY:
      return Error::IsDir;
    case STATUS_ACCESS_DENIED:
    case STATUS_CANNOT_DELETE:
      return Error::AccessDenied;
    // Kept apart from AccessDenied: the caller's token lacks a privilege, rather than the object
    // refusing access.
    case STATUS_PRIVILEGE_NOT_HELD:
      return Error::PermissionDenied;
    // Unlike the Win32 mapping, a sharing violation has a fixed name here.
    case STATUS_SHARING_VIOLATION:
    case STATUS_FILE_LOCK_CONFLICT:
    case STATUS_LOCK_NOT_GRANTED:
    case STATUS_USER_MAPPED_FILE:
      return Error::FileBusy;
    case STATUS_DIRECTORY_NOT_EMPTY:
      return Error::DirNotEmpty;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
    case STATUS_OBJECT_PATH_INVALID:
      return Error::InvalidPath;
    case STATUS_NAME_TOO_LONG:
      return Error::NameTooLong;
    case STATUS_DISK_FULL:
      return Error::NoSpaceLeft;
    case STATUS_QUOTA_EXCEEDED:
      return Error::DiskQuota;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return Error::ReadOnlyFileSystem;
    case STATUS_NOT_SAME_DEVICE:
      return Error::CrossDevice;
    case STATUS_TOO_MANY_LINKS:
      return Error::LinkQuotaExceeded;
    case STATUS_NO_MEMORY:
      return Error::OutOfMemory;
    case STATUS_INSUFFICIENT_RESOURCES:
      return Error::SystemResources;
    case STATUS_NOT_SUPPORTED:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return Error::OperationUnsupported;
    case STATUS_STOPPED_ON_SYMLINK:
    case STATUS_REPARSE_POINT_NOT_RESOLVED:
    case STATUS_IO_REPARSE_TAG_NOT_HANDLED:
      return Error::SymLinkLoop;
    case STATUS_NOT_A_REPARSE_POINT:
      return Error::InvalidPath;
    default:
      return fallback;
  }
}

}  // namespace hm
