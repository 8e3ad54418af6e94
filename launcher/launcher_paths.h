#pragma once
// Lexical path work for the launcher: its folder, the bundle files it reads, and the
// install root derived from where the launcher sits. Nothing here touches a file, and
// ".." is kept literally (the launcher folder is used as the system reports it).

#include <optional>
#include <string>
#include <string_view>

#include "launcher/launcher_error.h"

namespace hm::launcher {

// The directory part of the launcher's own path (everything before its last '\' or '/');
// a path without a separator gives `InvalidExePath`.
LResult<std::string> launcherFolderOf(std::string_view exePath);

// Joins with one '\' (none added when `base` already ends in a separator).
std::string joinPath(std::string_view base, std::string_view leaf);

// "<launcher folder>\..\Resources\<name>".
std::string buildResourcesPath(std::string_view launcherFolder, std::string_view name);
// "<launcher folder>\..\Resources\version.json".
std::string buildVersionJsonPath(std::string_view launcherFolder);

// Base name and parent by directory parts, with Windows roots (drive, UNC share, local
// device volume, a single leading separator) never walked past. Trailing separators are
// ignored. The parent of a root, or of a relative single name, is absent.
std::string_view pathBaseName(std::string_view path) noexcept;
std::optional<std::string_view> pathParent(std::string_view path) noexcept;

// The install root of a launcher at "...\<identifier>\<root name>\app\bin\launcher.exe".
// `identifier` must be a path segment and `channel` known (else `InvalidInstallIdentity`);
// the path must be absolute, named exactly "launcher.exe", free of "." and ".."
// components, and have that shape with every name matched byte-exact and a valid root
// name (else `InvalidInstallLocation`). The channel is not compared with the root name.
LResult<std::string> resolveLauncherInstallRoot(std::string_view exePath, std::string_view identifier,
                                                std::string_view channel);

}  // namespace hm::launcher
