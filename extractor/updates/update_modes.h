#pragma once
// The extractor's two update modes and their command-line records. Program entry parses
// the command line into the record and calls the mode on the main thread; the mode
// returns success or one error name, releases everything it took, and leaves the
// "error: " line and the exit status to program entry. `environment` is the process
// environment map, read once at start-up. Free of windows.h.

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/integration/platform.h"

namespace hm {

// "--prepare-update" <request path> "--quiet". The path may be empty.
struct PrepareUpdateCommand {
  std::string requestPath;
};

// "--apply-update" <plan path> "--quiet". The path may be empty.
struct ApplyUpdateCommand {
  std::string planPath;
};

// Update preparation, from any copy.
Status runPrepareUpdate(const Platform& platform, const PrepareUpdateCommand& command,
                        const Environment& environment);

// Update application, from the temporary copy "hollowmere-update-<transaction id>.exe".
Status runApplyUpdate(const Platform& platform, const ApplyUpdateCommand& command,
                      const Environment& environment);

}  // namespace hm
