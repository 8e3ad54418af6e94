#include "extractor/foundation/own_executable_path.h"

#include <windows.h>

#include <new>

#include "extractor/foundation/wide_text.h"

namespace hm {

Result<std::string> readOwnExecutablePath() {
  try {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(Error::Unexpected);
    if (length >= buffer.size()) return fail(Error::NameTooLong);
    buffer.resize(length);
    return fromWide(buffer);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
