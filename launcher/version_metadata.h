#pragma once
// The launcher's strict view of the bundle's Resources\version.json.

#include <optional>
#include <string>
#include <string_view>

#include "launcher/launcher_error.h"

namespace hm::launcher {

struct LauncherVersionMetadata {
  std::string identifier;
  std::string channel;
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> hash;
};

// One JSON object; `identifier` and `channel` required strings, `name`, `displayName` and
// `hash` strings or null; other keys skipped with their values. A repeated key gives
// `DuplicateField`, a missing required one `MissingField`, a wrong type, a top level that
// is not an object or anything after the object `UnexpectedToken`, malformed JSON
// `SyntaxError` or `UnexpectedEndOfInput`. Then identifier must be a path segment, channel
// known, and the optional three path segments where present (`InvalidInstallIdentity`).
LResult<LauncherVersionMetadata> parseLauncherVersionMetadata(std::string_view bytes);

// Releases the owned texts; the record is empty afterwards.
void freeLauncherVersionMetadata(LauncherVersionMetadata& metadata) noexcept;

}  // namespace hm::launcher
