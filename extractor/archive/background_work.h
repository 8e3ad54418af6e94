#pragma once
// Work the archive code hands to helper threads so that hashing and flushing files to
// disk overlap with reading and writing: a SHA-256 lane that hashes a sequence of
// digests in order on its own thread, and a pool that writes, flushes and closes files.
// Callers still get every result before they report success. When a helper thread
// cannot be started, the work is done on the calling thread instead.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// Finishes written files on helper threads: writes the content handed over (hashing it,
// one SHA-256 object per thread), flushes the file to disk and closes it. Every handle
// given to it is closed exactly once. Jobs are numbered in the order the files were
// created; of several failures the one of the lowest number is reported, as if each file
// had been finished before the next was begun.
class FileWritePool {
 public:
  FileWritePool(FileSystem& fs, unsigned threads, std::uint64_t budgetBytes);
  ~FileWritePool();
  FileWritePool(const FileWritePool&) = delete;
  FileWritePool& operator=(const FileWritePool&) = delete;

  // A buffer for `bytes` of content; waits while the content held would pass the budget.
  std::vector<std::byte> buffer(std::size_t bytes);
  // Takes ownership of `file`: writes `content` (keeping its digest under `number` when
  // `hash` is set), flushes and closes it. Numbers increase from call to call.
  void finish(std::size_t number, UniqueFileHandle file, std::vector<std::byte> content, bool hash);
  // Whether a job has failed already (the caller may stop early).
  bool failed();
  // Waits for every job; the failure of the lowest-numbered job, if any.
  Status wait();
  // The digests kept, by job number (call after wait()).
  std::vector<std::pair<std::size_t, std::string>> takeDigests();

 private:
  struct Job {
    std::size_t number = 0;
    UniqueFileHandle file;
    std::vector<std::byte> content;
    bool hash = false;
  };
  void run();
  void finishOne(Job& job);
  Status hashAndWrite(Job& job);
  void record(std::size_t number, Error error);

  FileSystem& fs_;
  std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::uint64_t held_ = 0;
  bool stopping_ = false;
  std::optional<std::pair<std::size_t, Error>> error_;
  std::vector<std::pair<std::size_t, std::string>> digests_;
  std::vector<std::thread> helpers_;
};

}  // namespace hm
