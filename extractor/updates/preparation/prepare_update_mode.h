#pragma once
// The extractor's update preparation mode and its command-line record. Program entry parses
// the command line into the record and calls the mode on the main thread; the mode
// returns success or one error name, releases everything it took, and leaves the
// "error: " line and the exit status to program entry. `environment` is the process
// environment map, read once at start-up.

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// "--prepare-update" <request path> "--quiet". The path may be empty.
struct PrepareUpdateCommand {
  std::string requestPath;
};

// Update preparation, from any copy.
Status runPrepareUpdate(const Machine& machine, const PrepareUpdateCommand& command,
                        const Environment& environment);

}  // namespace hm
