#pragma once
// removeTree with the files deleted on several threads: the same deletions, the same
// refusal of links (deleted themselves, never entered), and the failure a depth-first
// deletion on one thread would have met first. Folders are still deleted one at a time,
// each after its content.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Four threads: deletions are mostly the file system's own work, and more did not help.
Status removeTreeOnThreads(FileSystem& fs, FileHandle dir, std::string_view name, unsigned threads = 4);

}  // namespace hm
