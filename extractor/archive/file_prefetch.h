#pragma once
// Reads and hashes the files of a rebuild ahead of it on helper threads (one SHA-256
// object per thread), so that opening, reading and hashing many small files overlap.
// The rebuild still takes the results strictly in span order and reports the first
// failure in that order, as if each file had been read when its span came up. Files too
// large to hold are left to the caller, which streams them itself.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// One prefetched file: either its whole content and digest, or the first failure, with
// whether it came before reading began (opening, stat, size) or while reading.
struct PrefetchedFile {
  std::optional<Error> openError;  // opening, the stat or the size check failed
  std::optional<Error> readError;  // a read failed or the file ended early
  std::vector<std::byte> content;
  std::string sha256;               // lowercase hex, when read completely
};

class FilePrefetcher {
 public:
  struct File {
    std::string_view path;
    std::uint64_t size = 0;
  };

  // Files larger than `largestFile` are not prefetched; at most `budgetBytes` of content
  // is held ahead of the caller. `root` must stay open until the prefetcher is gone.
  FilePrefetcher(FileSystem& fs, FileHandle root, std::vector<File> files, unsigned threads,
                 std::uint64_t largestFile, std::uint64_t budgetBytes);
  ~FilePrefetcher();
  FilePrefetcher(const FilePrefetcher&) = delete;
  FilePrefetcher& operator=(const FilePrefetcher&) = delete;

  // Whether file `index` is prefetched (else the caller reads it itself).
  bool prefetched(std::size_t index) const noexcept { return files_[index].size <= largestFile_; }
  // Waits for file `index` (taken in increasing order) and hands over its result.
  PrefetchedFile take(std::size_t index);

 private:
  void run();
  void fetch(std::size_t index, class ParentFolderCache& folders, PrefetchedFile& out);

  FileSystem& fs_;
  FileHandle root_;
  std::vector<File> files_;
  std::uint64_t largestFile_;
  std::uint64_t budget_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<PrefetchedFile>> done_;
  std::size_t next_ = 0;        // next index a helper claims
  std::uint64_t held_ = 0;      // bytes claimed or done and not yet taken
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

// Helper threads for work spread over whole trees: the machine's processors, at most 4
// (opening files is mostly the file system's own work, and more threads only cost memory).
unsigned treeWorkThreads() noexcept;

}  // namespace hm
