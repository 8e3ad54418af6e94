#include "extractor/foundation/restart_deletion.h"

#include <windows.h>

#include <new>

#include "extractor/foundation/system_error_names.h"
#include "extractor/foundation/wide_text.h"

namespace hm {

Status deleteFileAtRestart(std::string_view path) {
  try {
    HM_TRY_ASSIGN(auto wide, toWide(path));
    if (!MoveFileExW(wide.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      return fail(errorFromWin32(GetLastError()));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
