#pragma once
// The modes that write an install's records (uninstall manifest, registry entry,
// shortcuts) without installing files, and their command-line records. Program entry
// parses the command line into the record and calls the mode on the main thread; the mode
// returns success or one error name, releases everything it took, and leaves the
// "error: " line and the exit status to program entry.

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// "--bootstrap-install" <root> "--quiet"; root is never empty.
struct BootstrapInstallCommand {
  std::string installRoot;
};

// "--refresh-registration" ["--quiet"].
struct RefreshRegistrationCommand {};

// "--refresh-registration-from-update" <root> "--quiet"; root is never empty.
struct RefreshRegistrationFromUpdateCommand {
  std::string installRoot;
};

// Creates the install records from the bundle's own copy of the uninstall manager.
// Program entry prints "Bootstrap install failed during <step>: <Name>" on failure.
Status runBootstrapInstall(const Machine& machine, const BootstrapInstallCommand& command,
                           const Environment& environment);

// Rewrites the uninstall manifest and registry entry.
Status runRefreshRegistration(const Machine& machine, const RefreshRegistrationCommand& command,
                              const Environment& environment);

// The same after an update, from "hollowmere-uninstall-refresh-<32 hex>.exe".
Status runRefreshRegistrationFromUpdate(const Machine& machine,
                                        const RefreshRegistrationFromUpdateCommand& command,
                                        const Environment& environment);

}  // namespace hm
