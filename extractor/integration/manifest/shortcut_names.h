#pragma once
// Where the shortcuts of an installed application lie and what they are called: the
// display name, the shortcut file name, the desktop and Start-menu "Programs" folders
// (asked of the shell through the lookup a caller passes, else taken from the
// environment), and the paths the system would choose now. The uninstall manifest's
// reader judges recorded paths by this rule and the shell's shortcut operations write by
// it; nothing here runs a tool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// The application's name with its channel's suffix: "stable" none, "canary" " (Canary)",
// "dev" " (Development)", any other text " (<channel>)". Channels compare byte-exactly.
std::string formatDisplayName(std::string_view name, std::string_view channel);

// The shortcut file name from the display name: bytes below 0x20 and '"' '*' '/' ':' '<'
// '>' '?' '\' '|' become '_', trailing '.' and ' ' go, an empty result becomes
// "Application", and ".lnk" is appended.
std::string shortcutFileName(std::string_view name, std::string_view channel);

// `folder` and `fileName` joined with one backslash (none added when the folder already
// ends in a separator).
std::string joinShortcutPath(std::string_view folder, std::string_view fileName);

// Whether the last component of `path` ('\' and '/' separate, a drive prefix and trailing
// separators ignored) is `fileName`, ASCII case ignored.
bool pathHasFileName(std::string_view path, std::string_view fileName);

// The .NET special folders asked for.
inline constexpr std::string_view kDesktopSpecialFolder = "DesktopDirectory";
inline constexpr std::string_view kProgramsSpecialFolder = "Programs";

// The path of a shell folder ("DesktopDirectory", "Programs"), as the shell answers it.
using SpecialFolderQuery = std::function<Result<std::string>(std::string_view specialFolderName)>;

// Where the shell folders are looked up: the special-folder query and the environment.
struct ShellFolderSources {
  SpecialFolderQuery querySpecialFolder;
  // The value of a variable (names compare without case), or none when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> environmentValue;
};
// `querySpecialFolder` and the process environment.
ShellFolderSources shellFolderSources(SpecialFolderQuery querySpecialFolder);

// The desktop folder: the "DesktopDirectory" query, else USERPROFILE joined with
// "Desktop". A fall-back is accepted only when it is an absolute path: a relative
// USERPROFILE would put shortcuts below the current folder and record paths no later
// run could match, so it fails with the query's error. USERPROFILE missing:
// `EnvironmentVariableNotFound`.
Result<std::string> resolveDesktopFolder(const ShellFolderSources& sources);

// The Start-menu Programs folder: the "Programs" query, else APPDATA (or, when it is
// missing, USERPROFILE joined with "AppData" and "Roaming") joined with "Microsoft",
// "Windows", "Start Menu", "Programs". The fall-back must be absolute as above; both
// variables missing: `EnvironmentVariableNotFound`.
Result<std::string> resolveProgramsFolder(const ShellFolderSources& sources);

// The two shortcut paths the system would choose now: the shortcut file name in the
// desktop and in the Programs folder, the folders asked through `querySpecialFolder` and
// the process environment. The folders' errors pass through.
struct ShortcutPaths {
  std::string desktop;
  std::string startMenu;
  std::string desktopFolder;
  std::string programsFolder;
};
Result<ShortcutPaths> currentShortcutPaths(const SpecialFolderQuery& querySpecialFolder,
                                           std::string_view name, std::string_view channel);

}  // namespace hm
