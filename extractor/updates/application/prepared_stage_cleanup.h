#pragma once
// The prepared stages of update preparation as update application meets them beside
// "app": the one the prepared-update document describes, and their removal after what
// points at them, so that a cut never leaves the document or the recipe beside a stage
// with files missing.

#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/updates/application/update_plan.h"

namespace hm {

// The full path of the prepared stage that the prepared-update document in the folder
// `selfExtraction` (absolute) describes, when the document is one of this install's: its
// identifier and channel, a build hash, and a staging path that is the stage its hash
// names beside `app` (ASCII case ignored). None for any other document, and when there is
// none or it cannot be read.
std::optional<std::string> describedPreparedStage(FileSystem& fs, std::string_view selfExtraction,
                                                  std::string_view app, std::string_view identifier,
                                                  std::string_view channel) noexcept;

// Removes the prepared stage `stage` (absolute, directly in the folder that holds "app")
// after the prepared-update document in `selfExtraction` when `document` is set, and the
// file `recipe` there when given: the order and errors of `removePreparedUpdate`.
Status removePreparedStageAt(FileSystem& fs, std::string_view selfExtraction, bool document,
                             std::optional<std::string_view> recipe, std::string_view stage);

// Removes the prepared stage a prepared-stage plan names, once its execution has ended
// (its build moved into "app", or the attempt failed): first the document when it still
// describes this plan, then the plan's recipe unless the update was `applied` (the recipe
// is then the installed version's), then the stage. Best effort: what a failure leaves is
// what the next run takes up.
void removePlanPreparedStage(const UpdatePlan& plan, bool applied, FileSystem& fs) noexcept;

}  // namespace hm
