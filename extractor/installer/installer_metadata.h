#pragma once
// The identity of the package being installed, as the installer package carries it, and
// its two readers: the strict one for metadata embedded behind the program, and the
// lenient one for a ".metadata.json" file beside it. Its identity part is Windows
// integration's request.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/bundle_identity.h"
#include "extractor/foundation/error.h"

namespace hm {

// The bundle's identity and, from the JSON key "showProgress", how the install shows
// itself.
struct InstallerMetadata : BundleIdentity {
  bool showProgress = true;  // false: no progress dialog, only standard-error lines
};

// The longest metadata text accepted, on both routes.
inline constexpr std::size_t kMaxInstallerMetadataBytes = 4096;

// Strict reader of embedded metadata: one JSON object with exactly the keys "identifier",
// "name", "channel" (strings), "hash" (string or null) and "showProgress" (bool).
// Another key (also "install_root_name") is `UnknownField`, a repeated one `DuplicateField`,
// a missing required one `MissingField`, a wrong type or a top level that is no object
// `UnexpectedToken`; the JSON reader's own errors pass through. No identity rule is
// applied here.
Result<InstallerMetadata> parseInstallerMetadata(std::string_view bytes);

// Lenient reader of the adjacent ".metadata.json": as above, but "install_root_name"
// (string or null) is read and every other unknown key is skipped with its value.
Result<InstallerMetadata> parseAdjacentInstallerMetadata(std::string_view bytes);

// Whether the identifier is a valid name component and the channel a known channel.
bool hasValidInstallIdentity(const InstallerMetadata& metadata) noexcept;

}  // namespace hm
