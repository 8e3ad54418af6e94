// The native sanitizer and fuzzing build has no NT file layer: every hard link is made
// through the file system's own interface (the in-memory file system of the tests).

#include "extractor/archive/archive_hard_link.h"

namespace hm {

Status makeHardLinkBelow(FileSystem& fs, FileHandle targetFile, FileHandle folder,
                         std::string_view name) {
  return makeHardLinkThrough(fs, targetFile, folder, name);
}

}  // namespace hm
