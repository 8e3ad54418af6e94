#pragma once
// The application's entry in the current user's list of installed programs, below
// "HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall", written and deleted through
// the system's reg.exe with "/reg:64".

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {

inline constexpr std::string_view kUninstallRegistryRoot =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// "<root>\<identifier>.<channel>"; `InvalidInstallIdentity` when either is not a valid
// name component.
Result<std::string> uninstallRegistryKey(std::string_view identifier, std::string_view channel);

// The displayed version: "version" of "<appDir>\Resources\version.json", or "0.0.0" after
// a warning when it cannot be read or parsed.
std::string readDisplayVersion(FileSystem& fs, std::string_view appDir);

// Writes DisplayName, DisplayVersion, DisplayIcon, InstallLocation, UninstallString,
// QuietUninstallString, NoModify and NoRepair (one reg.exe "add" each, operation
// "register-uninstall-registry-entry"). Uses the manifest's identifier, name and channel
// only. When an add fails on a key that did not exist before, the key is removed again
// (warning when that fails) and the add's error is returned. On success writes
// "Registered Windows uninstaller: <key>". In this and the call below, `pause` waits between
// two tries of a reg.exe start refused for a moment, as in the tool runner.
Status registerUninstallEntry(FileSystem& fs, const RetryPause& pause, const UninstallManifest& manifest,
                              std::string_view appDir, std::string_view uninstallExePath);

// Deletes the key with everything in it (operation "delete-uninstall-registry-entry").
// A key that the registry answers does not exist counts as deleted; one that cannot be
// read is deleted (and the delete's failure returned) like any other.
Status deleteUninstallEntry(const RetryPause& pause, std::string_view identifier, std::string_view channel);

// "Warning: Could not clean up incomplete Windows uninstaller registration: <key>"
void warnRegistrationCleanupFailed(std::string_view key) noexcept;

}  // namespace hm
