// Reading a small file of known size in one piece through the Win32 calls, for documents
// whose exact length the caller already knows.

#include "extractor/foundation/rooted_access.h"

#include <windows.h>

#include "extractor/foundation/unique_handle_win.h"

namespace hm {

bool readFileExact(const wchar_t* path, void* buffer, std::size_t length) noexcept {
  if (path == nullptr || *path == 0 || length > 65536 || (buffer == nullptr && length != 0)) {
    return false;
  }
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  const UniqueHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    DWORD got = 0;
    if (!ReadFile(file.get(), out + done, static_cast<DWORD>(length - done), &got, nullptr) || got == 0) {
      ok = false;
    }
    done += got;
  }
  if (ok) {
    unsigned char extra;
    DWORD got = 0;
    ok = ReadFile(file.get(), &extra, 1, &got, nullptr) && got == 0;
  }
  return ok;
}

}  // namespace hm
