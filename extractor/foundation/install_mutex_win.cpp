#include "extractor/foundation/install_mutex.h"

#include <windows.h>

#include <new>
#include <utility>

#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/sha256.h"
#include "extractor/foundation/unique_handle_win.h"
#include "extractor/foundation/wide_text.h"

namespace hm {

InstallMutex& InstallMutex::operator=(InstallMutex&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void InstallMutex::release() noexcept {
  if (handle_ == nullptr) return;
  const UniqueHandle held(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
  ReleaseMutex(held.get());
}

Result<std::string> installMutexName(std::string_view installRoot) {
  try {
    HM_TRY_ASSIGN(auto resolved, resolvePathLexically(installRoot));
    std::string folded = std::move(resolved);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    HM_TRY_ASSIGN(auto digest, sha256(std::as_bytes(std::span<const char>(folded.data(), folded.size()))));
    std::string name = "Local\\HollowmereUninstall_";
    name += toLowerHex(std::span<const std::uint8_t>(digest.data(), 16));
    return name;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<InstallMutex> acquireInstallMutex(std::string_view installRoot, std::uint32_t waitMs) {
  HM_TRY_ASSIGN(auto name, installMutexName(installRoot));
  HM_TRY_ASSIGN(auto wide, toWide(name));
  UniqueHandle handle(CreateMutexW(nullptr, FALSE, wide.c_str()));
  if (!handle) return fail(Error::UninstallLockFailed);
  DWORD waited = WaitForSingleObject(handle.get(), waitMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return InstallMutex(handle.release());
  if (waited == WAIT_TIMEOUT && waitMs == 0) return fail(Error::InstallationAlreadyInProgress);
  return fail(Error::UninstallLockFailed);
}

}  // namespace hm
