#pragma once
// The one mapping from Win32 error codes and NT status codes to this system's error
// names. Where a call site names a code differently (a sharing violation is `AccessDenied`
// to the tool runner and `FileBusy` elsewhere), the difference is passed in.

#include <cstdint>

#include "extractor/foundation/error.h"

namespace hm {

struct Win32ErrorNames {
  // A sharing or lock violation.
  Error sharingViolation = Error::FileBusy;
  // Any code without a name of its own.
  Error fallback = Error::Unexpected;
};

// `code` as GetLastError() gives it.
Error errorFromWin32(std::uint32_t code, Win32ErrorNames names = {}) noexcept;

// `status` as an NT call returns it; codes without a name of their own give `fallback`.
Error errorFromNtStatus(std::int32_t status, Error fallback = Error::Unexpected) noexcept;

}  // namespace hm
