#include "launcher/environment_names.h"

#include <windows.h>

#include "launcher/launcher_text.h"

namespace hm::launcher {

bool environmentNamesEqualBeyondAscii(std::string_view a, std::string_view b) {
  const auto wa = toWide(a);
  const auto wb = toWide(b);
  if (!wa || !wb) return a == b;
  return CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(), static_cast<int>(wb->size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace hm::launcher
