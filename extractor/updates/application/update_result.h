#pragma once
// The update result: the JSON document ".hollowmere-update-<transaction id>.result.json"
// that update application writes beside the plan for the application to read. Replaced
// atomically, so a reader never sees half of one.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_execution.h"

namespace hm {

// The document text: keys schema_version (1), transaction_id, success, phase (its tag),
// message, identifier, channel, version, hash; two-space indentation, no final newline.
Result<std::string> formatUpdateResult(const UpdatePlan& plan, bool success, UpdatePhase phase,
                                       std::string_view message);

// Writes the document over the plan's `result_path` by atomic replacement; on failure an
// existing result file is unchanged.
Status publishUpdateResult(const UpdatePlan& plan, bool success, UpdatePhase phase,
                           std::string_view message, FileSystem& fs);

}  // namespace hm
