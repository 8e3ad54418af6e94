#pragma once
// Owner for a WinHTTP session, connection or request handle: closed exactly once.

#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace hm {

struct WinHttpCloser {
  void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};

using WinHttpHandle = std::unique_ptr<void, WinHttpCloser>;

}  // namespace hm
