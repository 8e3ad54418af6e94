#pragma once
// Whether the main process gets a console, and whether this is a development build.

#include <optional>
#include <string_view>

#include "launcher/environment_map.h"

namespace hm::launcher {

struct ConsoleDecision {
  bool consoleOn = false;
  bool forced = false;
  bool developmentBuild = false;
};

// Forced when HOLLOWMERE_CONSOLE is exactly "1". A development build is a version
// document that is an object whose `channel` is a string that is "dev" or not a known
// channel; an absent or unusable document is not one.
ConsoleDecision decideConsoleModeFrom(const EnvironmentMap& environment,
                                      std::optional<std::string_view> versionDocument);

// Reads "<launcher folder>\..\Resources\version.json" (under 10,240 bytes), decides, and
// writes the forced or development-build line.
ConsoleDecision decideConsoleMode(const EnvironmentMap& environment, std::string_view launcherFolder);

}  // namespace hm::launcher
