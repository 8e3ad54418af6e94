#pragma once
// Reading an open file whole when it must stay under a cap. Free of windows.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Reads `file` to its end. More than `maxBytes` bytes is `StreamTooLong` (a `knownSize`
// above it is refused before reading); a failed read keeps the file system's error;
// running out of memory is `OutOfMemory`.
Result<std::string> readCappedFile(FileSystem& fs, FileHandle file, std::size_t maxBytes,
                                   std::optional<std::uint64_t> knownSize = std::nullopt);

}  // namespace hm
