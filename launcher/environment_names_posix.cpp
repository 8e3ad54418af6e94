// The native build's stand-in: without Windows' upper-casing table, names that are not
// both ASCII are one variable only when their bytes are equal.

#include "launcher/environment_names.h"

namespace hm::launcher {

bool environmentNamesEqualBeyondAscii(std::string_view a, std::string_view b) { return a == b; }

}  // namespace hm::launcher
