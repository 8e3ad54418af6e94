#pragma once
// Starting an installed bundle's launcher: the one start of the application, after an
// install and after an update (the new version, or the previous one again after a
// failure), through the record's tool runner.

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/integration/shell/tool_runner.h"

namespace hm {

// "<bundle>\bin\launcher.exe".
Result<std::string> buildLauncherPath(std::string_view bundle);

// The folder the started launcher works in.
enum class LauncherFolder : std::uint8_t {
  bundleBin,  // the bundle's "bin" folder
  inherited,  // the folder this program works in
};

// Starts the bundle's launcher with no argument besides its own path, the environment
// inherited, its standard streams on the null device and no console window; not waited
// for. The start is labelled "start-application-launcher", so that a failed one writes
// the tool runner's error line; it comes back with its step and Win32 code.
DetachedStart startAppLauncher(const Machine& machine, std::string_view bundle, LauncherFolder folder);

}  // namespace hm
