#pragma once
// Reading a file whole when it must stay under a cap: an open file, or the regular file at
// a path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Reads `file` to its end. More than `maxBytes` bytes is `StreamTooLong` (a `knownSize`
// above it is refused before reading); a failed read keeps the file system's error;
// running out of memory is `OutOfMemory`.
Result<std::string> readCappedFile(FileSystem& fs, FileHandle file, std::size_t maxBytes,
                                   std::optional<std::uint64_t> knownSize = std::nullopt);

// What `readRegularFile` allows and how it names each refusal; every caller keeps the
// error names its own readers have always given.
struct RegularFileRead {
  // Largest content accepted (exactly this many bytes is read).
  std::size_t maxBytes = 0;
  // The entry is a folder.
  Error folder = Error::IsDir;
  // The entry is a symbolic link, a junction or anything else that is not a regular file.
  Error notRegularFile = Error::NotRegularFile;
  // The open file is already larger than `maxBytes`. A file that grows past the cap while
  // it is read is `StreamTooLong` whatever this says.
  Error tooLarge = Error::StreamTooLong;
};

// The whole content of the regular file `path` below `folder` (an absolute path with the
// empty handle). The last component is opened as itself, never followed; its kind and
// size are judged on the open handle, so a name replaced after a first look cannot slip
// through. Open and read errors of the file system (`FileNotFound`, `NotDir`,
// `AccessDenied` ...) pass through; running out of memory is `OutOfMemory`.
Result<std::string> readRegularFile(FileSystem& fs, FileHandle folder, std::string_view path,
                                    const RegularFileRead& rules);

}  // namespace hm
