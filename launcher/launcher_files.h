#pragma once
// The two file questions the launcher asks: read a small document whole, and is a path a
// regular file.

#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/launcher_error.h"

namespace hm::launcher {

// Reads the whole file at `path`, which must be shorter than `limit` bytes
// (`StreamTooLong` otherwise). Missing file or folder: `FileNotFound`; a folder: `IsDir`;
// refused: `AccessDenied`; other failures `ReadFailed`.
LResult<std::string> readWholeFile(std::string_view path, std::size_t limit);

// True only for an existing regular file, examined without following a link or junction
// at the last component. Any failure gives false.
bool isRegularFile(std::string_view path) noexcept;

}  // namespace hm::launcher
