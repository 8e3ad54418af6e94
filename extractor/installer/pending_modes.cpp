// Stubs of the modes that are not built yet. Each one is deleted by the engineer who
// defines the real mode in their own file; until then the mode is parsed but fails with
// OperationUnsupported.
#include "extractor/installer/modes.h"

namespace hm {

// ---- update preparation ---------------------------------------------------------------
Status runPrepareUpdate(const PrepareUpdateCommand&, const Environment&) {
  return fail(Error::OperationUnsupported);
}

// ---- update application ---------------------------------------------------------------
Status runApplyUpdate(const ApplyUpdateCommand&, const Environment&) {
  return fail(Error::OperationUnsupported);
}

}  // namespace hm
