#pragma once
// Lines on the launcher's standard error. Each line is written whole under one
// process-wide lock; a failed write is ignored (the launcher is often started with no
// standard error at all).

#include <string_view>

namespace hm::launcher {

// Writes `line` and a line feed.
void writeLauncherLine(std::string_view line) noexcept;

}  // namespace hm::launcher
