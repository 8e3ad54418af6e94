#pragma once
// The sweep of the user's temporary folder: what stopped runs of the extractor left there.
// Each temporary copy (the clean-up copy, the registration-refresh copy, the update
// helper) ends by starting a clean-up script that deletes the copy once it has exited and
// then itself. A copy or a script cut short stays for good, also after the application it
// served is gone, so every run that changes the disk sweeps the folder first, whichever
// application it serves.

#include <string_view>

#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"

namespace hm {

// Removes, directly in `tempDir` and only regular files known by their exact names:
// - a clean-up copy ("hollowmere-uninstall-<x>.exe"), with or without a script: the
//   uninstall that makes one holds it open until the copy runs, so one that can be
//   deleted was left by a stopped run;
// - a refresh copy or an update helper only when a whole script names it: the running
//   application makes those and may not have started them yet, but a copy writes its
//   script only as it ends;
// - then a script ("hollowmere-cleanup-<x>.cmd") that no one is writing and whose target
//   is gone (a script whose writing was stopped part way has no target);
// - the temporary file a copy into one of these names was cut off with
//   ("<copy name>.tmp-<process>-<n>", `isCopyTemporaryName`): one still being copied is
//   held open and stays.
// A copy goes before its script, so a cut between the two leaves a script whose target is
// gone, which the next sweep removes. What still runs cannot be deleted and stays, and a
// script whose target stays keeps its work. `pingPath` is the ping tool the scripts name.
// Never fails: an unexpected error is a warning line.
void sweepTemporaryFolder(FileSystem& fs, std::string_view tempDir, std::string_view pingPath) noexcept;

// The same over the process's temporary folder and the system's ping tool.
void sweepTemporaryFolder(const Machine& machine) noexcept;

}  // namespace hm
