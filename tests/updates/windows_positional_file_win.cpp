#include "tests/updates/windows_positional_file_win.h"

#include <algorithm>

namespace hm {

Result<WindowsPositionalFile> WindowsPositionalFile::open(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return fail(Error::ReadFailed);
  return WindowsPositionalFile(file, static_cast<std::uint64_t>(size.QuadPart));
}

Result<std::size_t> WindowsPositionalFile::readAt(std::uint64_t offset,
                                                  std::span<std::uint8_t> destination) {
  std::size_t done = 0;
  while (done < destination.size()) {
    OVERLAPPED at{};
    std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(destination.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file_, destination.data() + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(Error::ReadFailed);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace hm
