#pragma once
// The uninstall manager's two removal modes and their command-line records: the uninstall
// run by the install root's "uninstall.exe", and the clean-up copy that finishes it.
// Program entry parses the command line into the record and calls the mode on the main
// thread; the mode returns success or one error name, releases everything it took, and
// leaves the "error: " line and the exit status to program entry.

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// "--uninstall" ["--quiet" ["--delete-data"]], "--quiet" ["--delete-data"], or no
// arguments as "uninstall.exe".
struct UninstallCommand {
  bool quiet = false;
  bool deleteData = false;
};

// "--cleanup-uninstaller" <uninstall.exe path> <manifest path> <nonce> ["--delete-data"].
// The three texts are passed on as they stand (also empty); the mode checks them.
struct CleanupUninstallerCommand {
  std::string uninstallExePath;
  std::string manifestPath;
  std::string installNonce;
  bool deleteData = false;
};

// Interactive (confirmation dialog) or quiet uninstall.
Status runUninstall(const Machine& machine, const UninstallCommand& command,
                    const Environment& environment);

// The clean-up copy that finishes an uninstall ("hollowmere-uninstall-<hex>.exe").
Status runCleanupUninstaller(const Machine& machine, const CleanupUninstallerCommand& command,
                             const Environment& environment);

}  // namespace hm
