/*
 * Expands the shared error list into one case per name, so a name added there needs no edit here.
 */
#include "launcher/launcher_error.h"

namespace hm::launcher {

std::string_view launcherErrorName(LauncherError error) noexcept {
  switch (error) {
#define HM_LAUNCHER_ERROR_CASE(name) \
  case LauncherError::name:          \
    return #name;
    HM_LAUNCHER_ERRORS(HM_LAUNCHER_ERROR_CASE)
#undef HM_LAUNCHER_ERROR_CASE
  }
  // Reached only by a value outside the enumeration.
  return "Unexpected";
}

}  // namespace hm::launcher
