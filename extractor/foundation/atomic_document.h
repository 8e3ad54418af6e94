#pragma once
// Atomic replacement of a document: the new content goes into a temporary file with a
// random name (16 lowercase hexadecimal digits from 8 random bytes) created exclusively in
// the target's folder, is written through a buffer, flushed to disk and closed, and then
// renamed over the target. On any failure the temporary file is deleted and the target
// is left exactly as it was. A reader therefore sees either the old or the new document,
// never a part of one, also after a power loss. Free of windows.h.

#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Replaces (or creates) the document `name` (one component) below the folder `dir`.
// `dir` is borrowed, never closed. Errors of the file layer pass through; a target that
// is a folder fails and leaves it in place.
Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 std::string_view content);

// The same for an absolute path: its parent folder is opened by path and the document
// is replaced below it.
Status replaceDocumentAtomicallyAtPath(FileSystem& fs, std::string_view absolutePath,
                                       std::string_view content);

}  // namespace hm
