/*
 * Checks the tables that turn Win32 codes and NT status values into the program's own errors,
 * including the names a caller may put in their place. WIN32_NO_STATUS is set around windows.h so
 * that ntstatus.h can then define the status codes without redefinitions.
 */
#include "extractor/foundation/system_error_names.h"

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(SystemErrorNames, Win32CodesAndTheNamesACallSiteChooses) {
  // Changes two names only: a sharing violation, and the fallback for codes without an entry, such
  // as ERROR_INVALID_FUNCTION. The other rows must come out the same both ways.
  const Win32ErrorNames tool{.sharingViolation = Error::AccessDenied, .fallback = Error::SpawnFailed};
  struct Case {
    DWORD code;
    Error plain;
    Error forTool;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, Error::FileNotFound, Error::FileNotFound},
      {ERROR_BAD_NETPATH, Error::FileNotFound, Error::FileNotFound},
      {ERROR_ACCESS_DENIED, Error::AccessDenied, Error::AccessDenied},
      {ERROR_SHARING_VIOLATION, Error::FileBusy, Error::AccessDenied},
      {ERROR_OUTOFMEMORY, Error::OutOfMemory, Error::OutOfMemory},
      {ERROR_FILENAME_EXCED_RANGE, Error::NameTooLong, Error::NameTooLong},
      {ERROR_INVALID_FUNCTION, Error::Unexpected, Error::SpawnFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorFromWin32(c.code), c.plain) << c.code;
    EXPECT_EQ(errorFromWin32(c.code, tool), c.forTool) << c.code;
  }
}

TEST(SystemErrorNames, NtStatusCodes) {
  EXPECT_EQ(errorFromNtStatus(STATUS_SHARING_VIOLATION), Error::FileBusy);
  EXPECT_EQ(errorFromNtStatus(STATUS_OBJECT_NAME_NOT_FOUND), Error::FileNotFound);
  EXPECT_EQ(errorFromNtStatus(STATUS_DIRECTORY_NOT_EMPTY), Error::DirNotEmpty);
  EXPECT_EQ(errorFromNtStatus(STATUS_UNSUCCESSFUL), Error::Unexpected);
  // The second argument replaces Unexpected for an unmapped status.
  EXPECT_EQ(errorFromNtStatus(STATUS_UNSUCCESSFUL, Error::ReadFailed), Error::ReadFailed);
}

}  // namespace
}  // namespace hm
