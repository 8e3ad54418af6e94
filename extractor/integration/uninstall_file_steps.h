#pragma once
// Small steps shared by the uninstall manager's modes. Free of windows.h.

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

// Deletes, once each and ignoring the results, what stopped runs left directly in
// `tempDir`: the clean-up copies ("hollowmere-uninstall-<x>.exe") that no one runs or
// holds (a copy that still runs, or that its uninstall holds until it hands over to it,
// cannot be deleted and stays), then the clean-up scripts ("hollowmere-cleanup-<x>.cmd")
// that no one holds open and whose target is gone or that are not whole (composed with
// `pingPath`). A whole script whose target is still there has work left and stays.
void removeLeftoverCleanupFiles(std::string_view tempDir, std::string_view pingPath,
                                FileSystem& fs) noexcept;

// Deletes one file by its absolute path, once, ignoring the result.
void deleteFileQuietly(std::string_view path, FileSystem& fs) noexcept;

}  // namespace hm
