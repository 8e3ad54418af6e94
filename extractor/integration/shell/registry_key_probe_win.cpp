#include "extractor/integration/shell/registry_key_probe.h"

#include <windows.h>

#include <string>

#include "extractor/foundation/wide_text.h"

namespace hm {

bool currentUserKeyProvenAbsent(std::string_view subKey) noexcept {
  try {
    auto wide = toWide(subKey);
    if (!wide) return false;
    HKEY key = nullptr;
    const LSTATUS opened =
        RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    return opened == ERROR_FILE_NOT_FOUND;
  } catch (...) {
    return false;
  }
}

}  // namespace hm
