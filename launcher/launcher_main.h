#pragma once
// One run of the launcher: start lines, uninstall forwarding, main-process choice,
// environment, console decision, install-record bootstrap, start, wait, exit code.

#include <cstdint>
#include <string_view>

#include "launcher/environment_map.h"
#include "launcher/launcher_error.h"

namespace hm::launcher {

// Returns 0 or the error that ends the run. A non-zero exit code of the main process does
// not return: the process ends with that code at once.
LStatus launcherMain(std::string_view commandLine, EnvironmentMap environment);

// The launcher's own executable path as the system reports it.
LResult<std::string> ownExecutablePath();

// Ends the process at once with the full 32-bit code; nothing is released first.
[[noreturn]] void exitProcessWithCode(std::uint32_t code) noexcept;

}  // namespace hm::launcher
