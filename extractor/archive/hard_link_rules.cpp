// The parts of making a hard link that do not depend on the platform: how the link call's
// status is treated, the bounded retry of an interrupted call, and the link made through
// a file system's own interface.

#include "extractor/archive/archive_hard_link.h"

namespace hm {

HardLinkOutcome classifyHardLinkStatus(std::int32_t ntStatus) noexcept {
  switch (static_cast<std::uint32_t>(ntStatus)) {
    case 0x00000000u:  // STATUS_SUCCESS
      return {HardLinkStatus::linked, Error::Unexpected};
    case 0xC0000120u:  // STATUS_CANCELLED
      return {HardLinkStatus::retry, Error::Canceled};
    case 0xC0000161u:  // STATUS_TOO_MANY_LINKS
      return {HardLinkStatus::failed, Error::LinkQuotaExceeded};
    case 0xC00000D4u:  // STATUS_NOT_SAME_DEVICE
      return {HardLinkStatus::failed, Error::CrossDevice};
    case 0xC0000035u:  // STATUS_OBJECT_NAME_COLLISION
      return {HardLinkStatus::failed, Error::PathAlreadyExists};
    case 0xC0000034u:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003Au:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000056u:  // STATUS_DELETE_PENDING
      return {HardLinkStatus::failed, Error::FileNotFound};
    case 0xC0000022u:  // STATUS_ACCESS_DENIED
      return {HardLinkStatus::failed, Error::AccessDenied};
    case 0xC00000A2u:  // STATUS_MEDIA_WRITE_PROTECTED
      return {HardLinkStatus::failed, Error::ReadOnlyFileSystem};
    case 0xC00000BBu:  // STATUS_NOT_SUPPORTED
    case 0xC0000010u:  // STATUS_INVALID_DEVICE_REQUEST
      return {HardLinkStatus::failed, Error::OperationUnsupported};
    case 0xC000007Fu:  // STATUS_DISK_FULL
      return {HardLinkStatus::failed, Error::NoSpaceLeft};
    case 0xC0000044u:  // STATUS_QUOTA_EXCEEDED
      return {HardLinkStatus::failed, Error::DiskQuota};
    case 0xC000009Au:  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC0000017u:  // STATUS_NO_MEMORY
      return {HardLinkStatus::failed, Error::SystemResources};
    default:
      return {HardLinkStatus::failed, Error::Unexpected};
  }
}

Status makeHardLinkThrough(FileSystem& fs, FileHandle targetFile, FileHandle folder,
                           std::string_view name) {
  HM_TRY(fs.checkCancelled());
  return fs.createHardLink(targetFile, folder, name);
}

Status retryInterruptedLinkCall(FileSystem& fs, const std::function<std::int32_t()>& attempt) {
  // An interrupted call is repeated, but not forever: a handle whose calls keep being
  // cancelled would otherwise hang the installer.
  for (int tries = 0; tries <= kMaxInterruptedLinkRetries; ++tries) {
    HM_TRY(fs.checkCancelled());
    HardLinkOutcome outcome = classifyHardLinkStatus(attempt());
    if (outcome.status == HardLinkStatus::linked) return {};
    if (outcome.status == HardLinkStatus::failed) return fail(outcome.error);
  }
  return fail(Error::Canceled);
}

}  // namespace hm
