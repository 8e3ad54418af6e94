#pragma once
// Small steps shared by the uninstall manager's modes.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// 8 fresh random bytes as one 64-bit value (temporary copy and script names).
Result<std::uint64_t> randomNameValue();

// Creates every missing folder of the absolute path `path`, from its root down. An
// existing link on the path counts as a folder; any other existing entry gives `NotDir`.
Status createFolderPath(std::string_view path, FileSystem& fs);

// Examines `name` below `dir` without following links: true for a regular file, false
// when absent (`FileNotFound`, `NotDir`); `kindError` for any other kind; other stat
// errors pass through.
Result<bool> fileOrAbsent(FileSystem& fs, FileHandle dir, std::string_view name, Error kindError);

// Opens `name` below `dir` without following links and requires a regular file: a link, a
// folder or anything else gives `kindError`; open and stat errors pass through.
Result<UniqueFileHandle> openRegularFile(FileSystem& fs, FileHandle dir, std::string_view name,
                                         Error kindError);

// Deletes one file by its absolute path, once, ignoring the result.
void deleteFileQuietly(std::string_view path, FileSystem& fs) noexcept;

}  // namespace hm
