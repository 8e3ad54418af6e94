#pragma once
// Deletions that may meet files the application still holds open: retried with a pause
// between tries, so that a process that is just exiting does not make an uninstall fail.

#include <cstdint>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/native_files.h"

namespace hm {

struct RetryPolicy {
  int attempts;
  std::uint32_t pauseMs;
  // Waits between two tries.
  RetryPause pause;
};

// 60 tries, 500 ms apart, waiting through `pause`.
RetryPolicy treeDeletionRetries(RetryPause pause);
// 20 tries, 250 ms apart, waiting through `pause`.
RetryPolicy fileDeletionRetries(RetryPause pause);

// Deletes the file or folder tree `relativePath` below `dir`, never entering a link. A
// path that does not exist counts as deleted. Returns success at the first successful
// try, else the error of the last.
Status deleteTreeWithRetries(FileSystem& fs, FileHandle dir, std::string_view relativePath,
                             const RetryPolicy& policy);

// Deletes one file below `dir`. `FileNotFound` and `NotDir` count as removed. Returns the
// error of the last try.
Status deleteFileWithRetries(FileSystem& fs, FileHandle dir, std::string_view relativePath,
                             const RetryPolicy& policy);

}  // namespace hm
