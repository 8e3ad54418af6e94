#pragma once
// The self-deleting clean-up script: a temporary copy of the extractor cannot delete its
// own file, so it leaves a batch script behind that deletes the file once the copy has
// exited, and then deletes itself.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// Writes "<folder of target>\hollowmere-cleanup-<random>.cmd", flushed to disk, and starts
// it through the system's cmd.exe ("/d", "/c", the script's name) in that folder, not
// waited for.
// `target` is an absolute file path. `InvalidPath` when it has no parent or holds a line
// feed, a carriage return or '"'; write and start errors are returned (the script file
// then stays).
Status spawnCleanupScript(const Machine& machine, std::string_view target);

}  // namespace hm
