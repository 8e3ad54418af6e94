#pragma once
// The extractor's update application mode and its command-line record. Program entry
// parses the command line into the record and calls the mode on the main thread; the mode
// returns success or one error name, releases everything it took, and leaves the
// "error: " line and the exit status to program entry. `environment` is the process
// environment map, read once at start-up.

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// "--apply-update" <plan path> "--quiet". The path may be empty.
struct ApplyUpdateCommand {
  std::string planPath;
};

// Update application, from the temporary copy "hollowmere-update-<transaction id>.exe".
Status runApplyUpdate(const Machine& machine, const ApplyUpdateCommand& command,
                      const Environment& environment);

}  // namespace hm
