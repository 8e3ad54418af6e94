#pragma once
// Removing the stages that runs killed before their clean-up left beside "app": folders
// named by their kind ("<app>.prepare-", "<app>.update-") and a transaction id, whatever
// the transaction.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// How a sweep meets an entry of a stage's name that it cannot remove.
enum class StageSweepMode {
  // An entry of such a name that is not a folder is InvalidInterruptedUpdateStage, and every
  // failure to look at or remove one ends the sweep: the run must not start beside it.
  strict,
  // Such an entry is left alone, and a stage that cannot be looked at or removed waits for
  // a later run.
  bestEffort,
};

// Whether `name` is `prefix` (exact bytes) followed by a transaction id: exactly 32
// lower-case hexadecimal digits.
bool isInterruptedStageName(std::string_view name, std::string_view prefix) noexcept;

// Deletes the trees of the folders directly below `parent` (borrowed; it is listed through
// its ".") whose names `isInterruptedStageName` gives for `prefix`, in the order listed,
// without following links. Each entry is looked at again before its removal. Errors: those
// of opening and listing the folder, OutOfMemory, and in strict mode
// InvalidInterruptedUpdateStage and those of looking at and removing a stage.
Status removeInterruptedStages(FileSystem& fs, FileHandle parent, std::string_view prefix,
                               StageSweepMode mode);

}  // namespace hm
