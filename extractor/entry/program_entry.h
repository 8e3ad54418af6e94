#pragma once
// The extractor's only entry point: reads the environment once, chooses the one mode this
// run performs, runs it and turns its outcome into the exit status (0, or 1 after the line
// "error: <Name>" on standard error). Also the installer UI preview and the messages that
// program entry shows for an installer that found nothing or failed early.

#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// `commandLine` is the process's own command line (split by the Windows rules, the first
// argument being the program and skipped); `environmentBlock` the process environment
// block (NUL-separated "name=value" entries ending with an empty one), or null.
int extractorMain(const wchar_t* commandLine, const wchar_t* environmentBlock) noexcept;

// Writes "ERROR: Not a valid self-extracting installer".
void printInvalidInstallerError() noexcept;

// Shows a failure page for the built-in "Application" identity with `text`, unless a
// failure page was already shown in this run.
void showEarlyInstallerError(std::string_view text) noexcept;

// Writes "Bootstrap install failed during <current bootstrap step>: <Name>".
void printBootstrapFailure(Error error) noexcept;

}  // namespace hm
