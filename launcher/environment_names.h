#pragma once
// The one piece of the environment map's name comparison that needs Windows: names that
// are not both ASCII, which Windows compares by its own upper-casing table.

#include <string_view>

namespace hm::launcher {

// Whether two environment names, at least one of them not ASCII, name one variable.
bool environmentNamesEqualBeyondAscii(std::string_view a, std::string_view b);

}  // namespace hm::launcher
