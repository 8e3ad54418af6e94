#include "launcher/launcher_diagnostics.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace hm::launcher {

void writeLauncherLine(std::string_view line) noexcept {
  static std::mutex lock;
  try {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard guard(lock);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    const char* data = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
      if (!WriteFile(err, data, chunk, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
  } catch (...) {
  }
}

}  // namespace hm::launcher
