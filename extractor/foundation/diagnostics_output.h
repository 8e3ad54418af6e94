#pragma once
// The platform's half of the diagnostics: putting text on standard error.

#include <string_view>

namespace hm {

// Writes all of `text` to standard error, ignoring failures; the diagnostics lock is held.
void writeStandardError(std::string_view text) noexcept;

}  // namespace hm
