#pragma once
// The installer mode: finds the package's payload (embedded behind the program file, or
// as "<stem>.metadata.json" and "<stem>.tar.zst" in ".installer" or beside the program),
// checks its metadata, shows progress, installs it under the per-install mutex, shows the
// outcome and starts the installed application.
//
// The mode's entry point is `installFromPackage`: InstallOutcome::installed after an
// install, InstallOutcome::noPayload when the program carries no payload at all, or the
// install's error (with the failure-shown flag set when a failure page was shown). A program file that carries a valid embedded package
// installs that one; adjacent files are only looked at when it carries none.

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// No arguments, under any program name but "uninstall.exe".
struct InstallCommand {};

// What the installer package found.
enum class InstallOutcome {
  installed,  // installed (the result was shown and the application started)
  noPayload,  // no installer payload at all: program entry reports an incomplete package
};

// The self-extracting install. On failure, the installer shows its own failure page when
// it opened a progress window (installFailureShown() tells program entry); otherwise
// program entry shows one. Program entry calls it on the main thread and alone turns an
// error into the "error: " line and exit status 1.
Result<InstallOutcome> installFromPackage(const Machine& machine, const InstallCommand& command,
                                          const Environment& environment);

}  // namespace hm
