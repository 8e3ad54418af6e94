#pragma once
// Reaching entries below a folder handle by an archive path ('/'-separated, checked by
// `validateArchivePath`), one folder at a time and never following a symbolic link or
// junction. The caller's folder handle is never closed or consumed: every result is a
// new handle the caller owns. Also `readFileExact`, a small Win32 helper for documents
// whose exact size the caller already knows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Caps used by the callers of `readArchiveDocument` (the version document's is
// `kVersionDocumentCap`, beside its reader).
inline constexpr std::uint64_t kPrepareDocumentCap = 65536;       // prepare request, prepared update
inline constexpr std::uint64_t kRecipeDocumentCap = 134217728;    // <hash>.recipe.json

// A new folder handle on the parent folder of `path` below `root` (on a fresh handle of
// `root` itself when `path` has no '/'). With `create`, missing folders on the way are
// made (existing ones reused). `InvalidArchivePath` for a bad path; `NotDir` when a
// component is a file; other file-layer errors pass through. Folders made before a
// failure stay.
Result<UniqueFileHandle> openArchiveParentDir(FileSystem& io, FileHandle root,
                                              std::string_view path, bool create);

// The last component of an archive path (the whole path when it has no '/').
std::string_view archivePathLeaf(std::string_view path) noexcept;

// A read-only handle on the regular file at `path` below `root`. A folder, a symbolic
// link or anything else that is not a regular file gives `NotRegularFile`.
Result<UniqueFileHandle> openArchiveFile(FileSystem& io, FileHandle root, std::string_view path);

// The whole content of the regular file at `path` below `root`. A file larger than `cap`
// gives `UpdateDocumentTooLarge` before anything is read (exactly `cap` is accepted); a
// file that grew beyond `cap` while being read gives `StreamTooLong`.
Result<std::string> readArchiveDocument(FileSystem& io, FileHandle root, std::string_view path,
                                        std::uint64_t cap);

// True when the file at `path` (NUL-terminated UTF-16) holds exactly `length` bytes
// (at most 65,536) and they are now in `buffer` (which may be null only when `length`
// is 0). A folder, a reparse point, a missing file, a shorter or a longer file give
// false. The file is shared for reading only while it is read.
bool readFileExact(const wchar_t* path, void* buffer, std::size_t length) noexcept;

}  // namespace hm
