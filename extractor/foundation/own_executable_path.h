#pragma once
// The full path of the running program, as UTF-8 (WTF-8).

#include <string>

#include "extractor/foundation/error.h"

namespace hm {

// Room for the longest Windows path; a longer one is NameTooLong.
Result<std::string> readOwnExecutablePath();

}  // namespace hm
