#pragma once
// Deleting the regular files of one folder that a name rule picks: the sweeps of what
// interrupted runs leave behind, each recognising its leftovers by their names.

#include <functional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Deletes the regular files of `folder` (borrowed) whose names `matches` picks. The
// listing's kind may be stale or report a link as a file, so each is looked at again;
// folders and links are left alone, and a file already gone counts as removed. `failed`
// (name, error) answers a file that could not be looked at or deleted: its error ends the
// walk and is returned, success goes on with the next name. Errors: those of opening and
// listing the folder, of `failed`, and OutOfMemory.
Status removeNamedFiles(FileSystem& fs, FileHandle folder,
                        const std::function<bool(std::string_view)>& matches,
                        const std::function<Status(const std::string&, Error)>& failed);

}  // namespace hm
