#pragma once
// Work the archive code hands to helper threads so that hashing and flushing files to
// disk overlap with reading and writing: a SHA-256 lane that hashes a sequence of
// digests in order on its own thread, and a pool that flushes and closes written files.
// Callers still get every result before they report success. When a helper thread
// cannot be started, the work is done on the calling thread instead. Free of windows.h.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/sha256.h"

namespace hm {

// Hashes the bytes given to update() on a helper thread. endDigest() closes the current
// digest (and starts the next); digests() waits for all of them, in order.
class Sha256Lane {
 public:
  Sha256Lane();
  ~Sha256Lane();
  Sha256Lane(const Sha256Lane&) = delete;
  Sha256Lane& operator=(const Sha256Lane&) = delete;

  // Copies `bytes`; may wait while the helper is behind by more than the lane's buffers.
  void update(std::span<const std::byte> bytes);
  // Ends the current digest; returns its number (0, 1, ...).
  std::size_t endDigest();
  // Every ended digest as 64 lowercase hex digits, in order. Call once, at the end.
  Result<std::vector<std::string>> digests();

 private:
  struct Chunk {
    std::vector<std::byte> bytes;
    std::size_t used = 0;
    bool endsDigest = false;
  };
  void submit(bool endsDigest);
  void run();
  void hashChunk(Chunk& chunk);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;   // filled chunks waiting for the helper
  std::vector<Chunk> spare_;  // emptied chunks to reuse
  Chunk filling_;
  std::size_t chunksOut_ = 0;  // chunks that exist (queued, hashing or filling)
  bool stopping_ = false;
  bool busy_ = false;
  std::size_t ended_ = 0;

  // Helper-thread state (touched only by whoever hashes).
  std::optional<Sha256> current_;
  std::vector<std::string> results_;
  std::optional<Error> error_;
  std::thread helper_;
  bool threaded_ = false;
};

// Flushes written files to disk and closes them on helper threads. Every handle given to
// it is closed exactly once; finish() waits for all and returns the first flush error.
class FlushPool {
 public:
  FlushPool(FileSystem& fs, unsigned threads);
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // Takes ownership of `file`.
  void flushAndClose(FileHandle file);
  Status finish();

 private:
  void run();
  void flushOne(FileHandle file);

  FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FileHandle> queue_;
  std::size_t active_ = 0;
  bool stopping_ = false;
  std::optional<Error> error_;
  std::vector<std::thread> helpers_;
};

}  // namespace hm
