// Stubs of the modes that are not built yet. Each one is deleted by the engineer who
// defines the real mode in their own file; until then the mode is parsed but fails with
// OperationUnsupported.
#include "extractor/installer/modes.h"

namespace hm {

}  // namespace hm
