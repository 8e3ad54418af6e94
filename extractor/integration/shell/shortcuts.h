#pragma once
// Everything done to the shortcut files of an installed application (in the user's
// desktop folder and the Start-menu "Programs" folder, named by shortcut_names.h) and the
// shell's answer where those folders are. All shell work goes through PowerShell scripts
// run by the tool runner; the scripts' texts are fixed and every value inside them is quoted with
// `quotePowerShellLiteral`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/integration/manifest/shortcut_names.h"

namespace hm {

// The single-line script that prints a special folder's path.
std::string specialFolderScript(std::string_view specialFolderName);

// Asks PowerShell for a special folder. Its trimmed (space, tab, CR, LF) standard output
// must be an absolute path; else, or on a non-zero exit, `KnownFolderLookupFailed`. More
// than 32768 bytes on a stream is `StreamTooLong`; start errors pass through. `pause`
// waits between two tries of a start refused for a moment, as in the tool runner.
Result<std::string> querySpecialFolder(const RetryPause& pause, std::string_view specialFolderName);

// `querySpecialFolder` (pausing through `pause`) and the process environment.
ShellFolderSources defaultShellFolderSources(const RetryPause& pause);

// The desktop and the Programs folder over the default sources.
Result<std::string> resolveDesktopFolder(const RetryPause& pause);
Result<std::string> resolveProgramsFolder(const RetryPause& pause);

// The scripts, exactly as sent (values quoted inside).
std::string createShortcutScript(std::string_view shortcutPath, std::string_view targetPath,
                                 std::string_view workingDirectory, std::string_view iconPath);
std::string removeShortcutIfOwnedScript(std::string_view shortcutPath,
                                        std::string_view expectedTargetPath);
std::string preflightShortcutScript(std::string_view shortcutPath);

// Writes the shortcut (overwriting a file at its path) with TargetPath, WorkingDirectory,
// IconLocation and a normal window, under the operation "create-shortcut". On success
// writes "Created Windows shortcut: <path>". Runner errors pass through. In this and the
// two calls below, `pause` waits between two tries of a start refused for a moment.
Status createShortcut(const RetryPause& pause, std::string_view shortcutPath, std::string_view targetPath,
                      std::string_view workingDirectory, std::string_view iconPath);

// Deletes the shortcut only when it is a file that reads as a shortcut whose target
// (environment variables expanded, made a full path) equals `expectedTargetPath`,
// ignoring case. Absent, folder, blank or foreign target: success, nothing removed. A
// script failure is `WindowsCommandFailed`.
Status removeShortcutIfOwned(const RetryPause& pause, std::string_view shortcutPath,
                             std::string_view expectedTargetPath, std::string_view operation);

// The probe before an uninstall removes anything: success for nothing at the path, a
// shortcut, or another regular file; `WindowsCommandFailed` for a folder or a reparse
// point (exit code 2 in the report) and for any other failure. Changes nothing.
Status preflightShortcut(const RetryPause& pause, std::string_view shortcutPath, std::string_view operation);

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
