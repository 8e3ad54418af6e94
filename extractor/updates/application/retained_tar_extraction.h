#pragma once
// Unpacking of a full-archive update's retained tar ("<hash>.tar" in "self-extraction")
// into the update stage. A deliberately small ustar reader: it records no recipe, verifies
// no header checksum, creates no links (symbolic links are announced and skipped, hard
// links refused) and announces every folder and file it creates on standard error. Pax
// extended headers are applied (path, linkpath, size) as the installer's reader applies
// them.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Unpacks the tar at `tarPath` (absolute) below the existing, empty folder `stagePath`
// (absolute). Entry paths are refused with `PathTraversal` when absolute, drive-qualified
// or holding a ".." component. Errors: `Streaming` (the tar is not a regular file),
// `TruncatedTar` (the tar ends without its two zero blocks, or with an extended header
// that no entry follows), `InvalidTarTrailer` (a first zero block not followed by a
// second), `UnexpectedEndOfStream` (a header, file data or link text cut short),
// `TarUnsupportedFileType` (a type other than file, folder, symbolic link or pax extended
// header), `InvalidTarSize` (a folder with data), `TarExtensionTooLarge` and
// `InvalidPaxRecord` (an extended header above 64 KiB or malformed), `InvalidTarNumber` /
// `Overflow` (a bad size field), and the file layer's errors. On failure the stage keeps
// what was written; removing it is the caller's.
Status extractRetainedTar(std::string_view tarPath, std::string_view stagePath,
                          FileSystem& fs);

// "ERROR: Failed to create parent dir '<path>': error.<name>"
void reportParentDirCreateFailure(std::string_view path, Error error);
// "ERROR: Failed to create directory '<path>': error.<name>"
void reportDirectoryCreateFailure(std::string_view path, Error error);

}  // namespace hm
