#pragma once
// Repairing what an update run that was stopped (killed, a power cut) left beside "app",
// before the next plan is judged against the installed version.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// Repairs what an update run that was stopped (killed, a power cut) left beside `app`, the
// install's own "app" folder: the stages "<app>.update-<transaction id>" are deleted, and
// when "app" is missing while "<app>.previous" holds an installed version of the
// application, it is put back in "app". An "app" that exists is never replaced here. Run
// by the genuine helper under the install's locks, before a plan is validated against the
// installed version.
Status recoverInterruptedUpdate(std::string_view app, std::string_view identifier,
                                std::string_view channel, const Machine& machine);

}  // namespace hm
