#pragma once
// The environment the main process receives: the launcher's own variables set in the
// start-up map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/environment_map.h"
#include "launcher/main_process.h"

namespace hm::launcher {

// Version metadata reads for the install root stay below this size.
inline constexpr std::size_t kVersionMetadataLimit = 1048576;
// The untyped reads of version metadata (Marshfinch variables, console decision).
inline constexpr std::size_t kUntypedVersionMetadataLimit = 10240;

// Edits `environment` for the main process and returns the install root when it was
// derived and its name is a valid root name:
//  - removes HOLLOWMERE_INSTALL_ROOT_NAME and HOLLOWMERE_LAUNCHER_PID in any case, then
//    sets HOLLOWMERE_LAUNCHER_PID to `launcherPid`;
//  - from version.json, sets HOLLOWMERE_INSTALL_ROOT_NAME to the derived root's name, or
//    to the channel when the launcher is not laid out in an install root (only when the
//    name is a valid root name; nothing when the metadata is unusable);
//  - sets ICU_DATA to the launcher folder;
//  - for Marshfinch, sets MARSHFINCH_HOLLOWMERE_DIST, and _NAME, _IDENTIFIER and _CHANNEL
//    from version.json's strings. A name or identifier holding a NUL is left out: it would
//    end the entry in the environment block and smuggle in a variable of its own.
std::optional<std::string> prepareChildEnvironment(EnvironmentMap& environment, std::string_view launcherFolder,
                                                   std::string_view exePath, MainProcessKind kind,
                                                   std::uint32_t launcherPid);

}  // namespace hm::launcher
