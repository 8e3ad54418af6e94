#pragma once
// Update application ("--apply-update"), read as its phases: read the plan, prove that
// this is the temporary update helper, recover what an interrupted run left, validate the
// plan, then under the install's locks execute it; every outcome ends on the one finishing
// path of update_finish.h. The mode's entry point `runApplyUpdate` is in apply_update_mode.h.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_finish.h"
#include "extractor/updates/application/update_plan_execution.h"

namespace hm {

// The running program's full path, once proved to be "hollowmere-update-<id>.exe"
// (exact case) directly in the temporary folder: `InvalidUpdatePlan` for a bad id,
// `InvalidUpdateHelper` for another name, `InvalidUpdatePath` when it is not a regular
// file, `InvalidUninstallLocation` when it is not genuinely in the temporary folder.
Result<std::string> verifyUpdateHelperPath(const Machine& machine, std::string_view transactionId);
// The same checks for a given program path (the seam tests use).
Result<std::string> verifyUpdateHelperPathFor(std::string_view programPath,
                                              std::string_view transactionId,
                                              FileSystem& fs);

}  // namespace hm
