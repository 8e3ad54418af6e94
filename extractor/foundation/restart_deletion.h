#pragma once
// Deleting a file when Windows next starts, for a program's own file that nothing can
// delete while the program runs.

#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// Registers the file at the absolute `path` for deletion at the next restart; the error
// of the registration otherwise.
Status deleteFileAtRestart(std::string_view path);

}  // namespace hm
