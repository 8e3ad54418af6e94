#pragma once
// Atomic replacement of a document: the new content goes into a temporary file with a
// random name (16 lowercase hexadecimal digits from 8 random bytes, after the document's
// own name and a '.' in a folder that others write into too) created exclusively in the
// target's folder, is written through a buffer, flushed to disk and closed, and then
// renamed over the target. On any failure the temporary file is deleted and the target
// is left exactly as it was. A reader therefore sees either the old or the new document,
// never a part of one, also after a power loss. A run cut while it writes leaves the
// temporary file, which the sweeps below recognise by its name.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// How a replacement names its temporary file.
enum class TemporaryName : std::uint8_t {
  // 16 lowercase hexadecimal digits: in a folder only runs of ours write into.
  random,
  // "<document>.<16 lowercase hexadecimal digits>": in a folder the running application
  // writes its own files into too (the channel root), where a name of digits alone could
  // be one of its files, so that a sweep tells ours by the document they were for.
  afterDocument,
};

// Replaces (or creates) the document `name` (one component) below the folder `dir`.
// `dir` is borrowed, never closed. Errors of the file layer pass through; a target that
// is a folder fails and leaves it in place.
Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 std::string_view content, TemporaryName naming = TemporaryName::random);

// The same for an absolute path: its parent folder is opened by path and the document
// is replaced below it.
Status replaceDocumentAtomicallyAtPath(FileSystem& fs, std::string_view absolutePath,
                                       std::string_view content,
                                       TemporaryName naming = TemporaryName::random);

// Writes the new content into the replacement's temporary file `file` (open for writing
// only, at its start); the replacement then flushes it to disk and closes it. An error it
// returns ends the replacement as a failure.
using DocumentContentWriter = std::function<Status(FileHandle file)>;

// The same for a document its writer streams rather than holds whole (the recipe).
// `OutOfMemory` when the writer runs out of memory.
Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 const DocumentContentWriter& writeContent,
                                 TemporaryName naming = TemporaryName::random);

// Whether `name` is one the replacement gives its temporary files: exactly 16 lowercase
// hexadecimal digits.
bool isDocumentTemporaryName(std::string_view name) noexcept;

// Deletes the temporary files that cut replacements left in `dir` (borrowed): regular
// files named as `isDocumentTemporaryName` says; folders and links of such names stay.
// Only for a folder whose every writer holds the lock the caller holds, so that no
// replacement can be under way in it. Best effort: a file that cannot be deleted is named
// in a warning and left for a later run.
void removeAbandonedDocumentTemporaries(FileSystem& fs, FileHandle dir) noexcept;

// Whether `name` is the temporary file of a replacement of a document named as
// `isDocument` says, made with `TemporaryName::afterDocument`: "<document>.<16 digits>".
bool isTemporaryOfDocument(std::string_view name, const std::function<bool(std::string_view)>& isDocument);

// The same sweep for `TemporaryName::afterDocument`: the regular files of `dir` that are
// temporary files of the documents `isDocument` names. Only where every writer of those
// documents holds the lock the caller holds.
void removeAbandonedDocumentTemporaries(FileSystem& fs, FileHandle dir,
                                        const std::function<bool(std::string_view)>& isDocument) noexcept;

}  // namespace hm
