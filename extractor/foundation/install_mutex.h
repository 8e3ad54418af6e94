#pragma once
// The per-install named mutex "Local\HollowmereUninstall_" + 32 lowercase hexadecimal
// digits (the first 16 bytes of the SHA-256 of the lexically resolved install root with
// ASCII letters lowered). It serialises installation, integration, uninstallation, the
// registration refreshes and update application of one install root.

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;  // INFINITE

// A held per-install mutex, owned by the thread that acquired it. `release` (or the
// destructor) calls ReleaseMutex and then closes the handle. The owning thread may
// acquire the same mutex again; each acquisition is released on its own.
class InstallMutex {
 public:
  InstallMutex() noexcept = default;
  explicit InstallMutex(void* handle) noexcept : handle_(handle) {}
  InstallMutex(const InstallMutex&) = delete;
  InstallMutex& operator=(const InstallMutex&) = delete;
  InstallMutex(InstallMutex&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  InstallMutex& operator=(InstallMutex&& other) noexcept;
  ~InstallMutex() { release(); }

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void* nativeHandle() const noexcept { return handle_; }
  void release() noexcept;

 private:
  void* handle_ = nullptr;  // HANDLE
};

// The mutex name for `installRoot` (UTF-8), 58 characters. Errors of the lexical
// resolution pass through.
Result<std::string> installMutexName(std::string_view installRoot);

// Opens (or creates) the install's mutex and waits up to `waitMs` for it (0: try once;
// kWaitForever: no limit). A mutex abandoned by a process that ended counts as acquired.
// `InstallationAlreadyInProgress` when `waitMs` is 0 and someone else holds it;
// `UninstallLockFailed` when the mutex cannot be opened, or the wait fails or times out.
Result<InstallMutex> acquireInstallMutex(std::string_view installRoot, std::uint32_t waitMs);

}  // namespace hm
