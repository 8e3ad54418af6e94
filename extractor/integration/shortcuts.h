#pragma once
// The two shortcut files of an installed application (the user's desktop folder and the
// Start-menu "Programs" folder), their names, their folders, and everything done to
// shortcut files. All shell work goes through PowerShell scripts run by the tool runner;
// the scripts' texts are fixed and every value inside them is quoted with
// `quotePowerShellLiteral`. Free of windows.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/machine.h"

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

// The .NET special folders asked for.
inline constexpr std::string_view kDesktopSpecialFolder = "DesktopDirectory";
inline constexpr std::string_view kProgramsSpecialFolder = "Programs";

// The single-line script that prints a special folder's path.
std::string specialFolderScript(std::string_view specialFolderName);

// Asks PowerShell for a special folder. Its trimmed (space, tab, CR, LF) standard output
// must be an absolute path; else, or on a non-zero exit, `KnownFolderLookupFailed`. More
// than 32768 bytes on a stream is `StreamTooLong`; start errors pass through.
Result<std::string> querySpecialFolder(std::string_view specialFolderName);

// Where the shell folders are looked up: the special-folder query and the environment.
// The defaults are `querySpecialFolder` and the process environment.
struct ShellFolderSources {
  std::function<Result<std::string>(std::string_view specialFolderName)> querySpecialFolder;
  // The value of a variable (names compare without case), or none when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> environmentValue;
};
ShellFolderSources defaultShellFolderSources();

// The desktop folder: the "DesktopDirectory" query, else USERPROFILE joined with
// "Desktop". A fall-back is accepted only when it is an absolute path: a relative
// USERPROFILE would put shortcuts below the current folder and record paths no later
// run could match, so it fails with the query's error. USERPROFILE missing:
// `EnvironmentVariableNotFound`.
Result<std::string> resolveDesktopFolder();
Result<std::string> resolveDesktopFolder(const ShellFolderSources& sources);

// The Start-menu Programs folder: the "Programs" query, else APPDATA (or, when it is
// missing, USERPROFILE joined with "AppData" and "Roaming") joined with "Microsoft",
// "Windows", "Start Menu", "Programs". The fall-back must be absolute as above; both
// variables missing: `EnvironmentVariableNotFound`.
Result<std::string> resolveProgramsFolder();
Result<std::string> resolveProgramsFolder(const ShellFolderSources& sources);

// The two shortcut paths the system would choose now: the shortcut file name in the
// desktop and in the Programs folder, the folders asked of the machine's shell calls.
// The folders' errors pass through.
struct ShortcutPaths {
  std::string desktop;
  std::string startMenu;
  std::string desktopFolder;
  std::string programsFolder;
};
Result<ShortcutPaths> currentShortcutPaths(const Machine& machine, std::string_view name,
                                           std::string_view channel);

// Whether the last component of `path` ('\' and '/' separate, a drive prefix and trailing
// separators ignored) is `fileName`, ASCII case ignored.
bool pathHasFileName(std::string_view path, std::string_view fileName);

// The scripts, exactly as sent (values quoted inside).
std::string createShortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                                 std::string_view workingDirectory, std::string_view iconPath);
std::string removeShortcutIfOwnedScript(std::string_view shortcutPath,
                                        std::string_view expectedTargetPath);
std::string preflightShortcutScript(std::string_view shortcutPath);

// Writes the shortcut (overwriting a file at its path) with TargetPath, WorkingDirectory,
// IconLocation and a normal window, under the operation "create-shortcut". On success
// writes "Created Windows shortcut: <path>". Runner errors pass through.
Status createShortcut(std::string_view shortcutPath, std::string_view targetPath,
                      std::string_view workingDirectory, std::string_view iconPath);

// Deletes the shortcut only when it is a file that reads as a shortcut whose target
// (environment variables expanded, made a full path) equals `expectedTargetPath`,
// ignoring case. Absent, folder, blank or foreign target: success, nothing removed. A
// script failure is `WindowsCommandFailed`.
Status removeShortcutIfOwned(std::string_view shortcutPath, std::string_view expectedTargetPath,
                             std::string_view operation);

// The probe before an uninstall removes anything: success for nothing at the path, a
// shortcut, or another regular file; `WindowsCommandFailed` for a folder or a reparse
// point (exit code 2 in the report) and for any other failure. Changes nothing.
Status preflightShortcut(std::string_view shortcutPath, std::string_view operation);

// Removes the shortcuts an earlier integration recorded in the manifest at
// `oldManifestPath` (read leniently, at most 65536 bytes): only their file names are
// used, re-rooted in the current folders, skipped when equal to the new paths, and
// removed only when owned. A missing manifest or one of another application (identifier
// ignoring ASCII case, channel exact) is success. Returns the first error.
Status removePreviousShortcuts(const Machine& machine, std::string_view oldManifestPath,
                               std::string_view identifier,
                               std::string_view channel, std::string_view desktopFolder,
                               std::string_view programsFolder,
                               std::string_view newDesktopShortcut,
                               std::string_view newStartMenuShortcut,
                               std::string_view expectedTargetPath);

// Removes the owned shortcuts named `fileName` from both folders, skipping the new paths.
Status removeShortcutsNamed(const Machine& machine, std::string_view fileName,
                            std::string_view desktopFolder,
                            std::string_view programsFolder, std::string_view newDesktopShortcut,
                            std::string_view newStartMenuShortcut,
                            std::string_view expectedTargetPath);

// Removes owned shortcuts named in the older style without a channel suffix
// (`shortcutFileName(name, "stable")`) from both folders, skipping the new paths.
Status removeLegacyShortcuts(const Machine& machine, std::string_view name, std::string_view desktopFolder,
                             std::string_view programsFolder, std::string_view newDesktopShortcut,
                             std::string_view newStartMenuShortcut,
                             std::string_view expectedTargetPath);

// "Warning: Could not remove previous Windows shortcuts: error.<Name>"
void warnPreviousShortcutRemovalFailed(Error error) noexcept;
// "Warning: Could not remove legacy Windows shortcuts: error.<Name>"
void warnLegacyShortcutRemovalFailed(Error error) noexcept;

}  // namespace hm
