// Deleting a name of a read-only file, whatever its other names are doing meanwhile.

#include "extractor/foundation/read_only_deletion.h"

namespace hm {

Result<bool> markForDeletionClearingReadOnly(OpenNameForDeletion& name) {
  // Two tries are enough: nothing of ours sets the attribute again, so after a refusal it
  // is either still set (and cleared here) or already cleared by another name.
  constexpr int kTries = 2;
  for (int attempt = 1;; ++attempt) {
    HM_TRY_ASSIGN(bool marked, name.markForDeletion());
    if (marked) return true;
    if (attempt == kTries) return false;
    // A failed look or change leaves the decision to the next try's answer.
    if (auto readOnly = name.readOnly(); readOnly && *readOnly) (void)name.clearReadOnly();
  }
}

}  // namespace hm
