#pragma once
// The Windows command-line rules, both ways. Texts are UTF-8/WTF-8; every byte that the
// rules care about is ASCII, so splitting works on the bytes.

#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_error.h"

namespace hm::launcher {

// Splits a command line as the C runtime does. Argument 0 (the program name) ends at the
// first blank or tab outside double quotes, and in it double quotes only group. In later
// arguments 2n backslashes before a double quote give n backslashes and a quote that opens
// or closes a quoted run, 2n+1 give n backslashes and a literal quote, other backslashes are
// literal, and two double quotes in a row inside a quoted run give one literal quote (the
// run goes on). The result always holds argument 0, possibly empty.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// Builds a command line that splitCommandLine (and every C runtime) reads back as `args`.
// Every argument is quoted, also an empty one. Argument 0 is written between quotes
// unchanged and so must not hold a double quote; no argument may hold a NUL byte;
// either gives `InvalidArguments`.
LResult<std::string> buildChildCommandLine(const std::vector<std::string>& args);

}  // namespace hm::launcher
