#pragma once
// The current step of Windows integration and of the bootstrap mode, process-wide, so
// that a failure message can name it; optionally printed as "Bootstrap trace: <step>".

#include <string_view>

namespace hm {

// Turns printing on for the rest of the process. Program entry calls it once at start-up
// when HOLLOWMERE_BOOTSTRAP_TRACE is defined (whatever its value, empty included).
void enableBootstrapTrace() noexcept;
bool bootstrapTraceEnabled() noexcept;

// Records `step` as the current step and, when tracing is on, writes
// "Bootstrap trace: <step>" as one diagnostic line. `step` must stay valid for the rest
// of the process (pass a literal).
void announceBootstrapStep(std::string_view step) noexcept;

// The step last announced; "command dispatch" before any.
std::string_view currentBootstrapStep() noexcept;

}  // namespace hm
