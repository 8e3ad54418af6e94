#pragma once
// The record of the real machine: the native file system, the Windows tools,
// the shell's shortcuts and the registry's list of installed programs, and a pause that
// sleeps the calling thread. Program entry builds it once and hands it to the mode.

#include "extractor/integration/shell/machine.h"

namespace hm {

Machine nativeMachine();

}  // namespace hm
