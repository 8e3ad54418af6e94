#pragma once
// Unpacking of a full-archive update's retained tar ("<hash>.tar" in "self-extraction")
// into the update stage. A deliberately small ustar reader: it records no recipe, verifies
// no header checksum, applies no extended header, creates no links (symbolic links are
// announced and skipped, hard links refused) and announces every folder and file it
// creates on standard error. Free of windows.h.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Unpacks the tar at `tarPath` (absolute) below the existing, empty folder `stagePath`
// (absolute). Entry paths are refused with `PathTraversal` when absolute, drive-qualified
// or holding a ".." component. Errors: `Streaming` (the tar is not a regular file),
// `UnexpectedEndOfStream` (a header, file data or link text cut short),
// `TarUnsupportedFileType` (a type other than file, folder, symbolic link or extended
// header), `TarHeadersTooBig` (an extended header or a link's data larger than the read
// window), `InvalidCharacter` / `Overflow` (a bad size field), and the file layer's errors.
// On failure the stage keeps what was written; removing it is the caller's.
Status extractRetainedTar(std::string_view tarPath, std::string_view stagePath,
                          FileSystem& fs = nativeFileSystem());

// "ERROR: Failed to create parent dir '<path>': error.<name>"
void reportParentDirCreateFailure(std::string_view path, Error error);
// "ERROR: Failed to create directory '<path>': error.<name>"
void reportDirectoryCreateFailure(std::string_view path, Error error);

}  // namespace hm
