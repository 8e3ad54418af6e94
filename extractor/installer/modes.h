#pragma once
// One entry function per mode of the extractor. Program entry parses the command line
// into the mode's record and calls exactly one of these on the main thread; each returns
// success or one error name, and program entry alone turns an error into the "error: "
// line and exit status 1. Each mode releases everything it took before it returns.
// `environment` is the process environment map, read once at start-up.

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/installer/extractor_command.h"

namespace hm {

// Update preparation: "--prepare-update" <request path> "--quiet", from any copy.
Status runPrepareUpdate(const PrepareUpdateCommand& command, const Environment& environment);

// Update application: "--apply-update" <plan path> "--quiet", from the temporary copy
// "hollowmere-update-<transaction id>.exe".
Status runApplyUpdate(const ApplyUpdateCommand& command, const Environment& environment);

// What the installer package found.
enum class InstallOutcome {
  installed,  // installed (the result was shown and the application started)
  noPayload,  // no installer payload at all: program entry reports an incomplete package
};

// The self-extracting install, started without arguments under any name but
// "uninstall.exe". On failure, the installer shows its own failure page when it opened a
// progress window (installFailureShown() tells program entry); otherwise program entry
// shows one.
Result<InstallOutcome> installFromPackage(const InstallCommand& command, const Environment& environment);

// Interactive (confirmation dialog) or quiet uninstall, run by the install root's
// "uninstall.exe".
Status runUninstall(const UninstallCommand& command, const Environment& environment);

// Creates the install records from the bundle's own copy of the uninstall manager.
// Program entry prints "Bootstrap install failed during <step>: <Name>" on failure.
Status runBootstrapInstall(const BootstrapInstallCommand& command, const Environment& environment);

// Rewrites the uninstall manifest and registry entry.
Status runRefreshRegistration(const RefreshRegistrationCommand& command, const Environment& environment);

// The same after an update, from "hollowmere-uninstall-refresh-<32 hex>.exe".
Status runRefreshRegistrationFromUpdate(const RefreshRegistrationFromUpdateCommand& command,
                                        const Environment& environment);

// The clean-up copy that finishes an uninstall ("hollowmere-uninstall-<hex>.exe").
Status runCleanupUninstaller(const CleanupUninstallerCommand& command, const Environment& environment);

}  // namespace hm
