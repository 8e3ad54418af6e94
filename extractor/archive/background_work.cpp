/*
 * Runs hashing and file finishing on helper threads, each class guarding its queue with one mutex
 * and one condition variable that serves all its waiters. The hashing lane copies input into
 * fixed-size chunks and passes full ones to a single thread, which returns them for reuse, so
 * digests come out in submission order. The write pool shares its jobs among several threads, so
 * they may end in any order and carry numbers to sort out digests and errors. Both fall back to
 * the calling thread when no helper starts, and both drain their queues before their threads exit.
 */
#include "extractor/archive/background_work.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace hm {

namespace {
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kMaxChunks = 16;  // at most 4 MiB waiting per lane
}  // namespace

Sha256Lane::Sha256Lane() {
  filling_.bytes.resize(kChunkBytes);
  chunksOut_ = 1;
  // The helper returns emptied chunks here; room for all of them is made now, so that
  // returning one never allocates on the helper thread.
  spare_.reserve(kMaxChunks);
  try {
    helper_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    threaded_ = false;
  }
}

Sha256Lane::~Sha256Lane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void Sha256Lane::hashChunk(Chunk& chunk) {
  // This may run on the helper thread, where an exception would end the process: a
  // failed allocation is the lane's failure, and the digests are counted on regardless.
  try {
    // Created on the first chunk of a digest, even one with no bytes, so endDigest() without any
    // update() yields the digest of empty input.
    if (!current_) current_.emplace();
    current_->update(std::span<const std::byte>(chunk.bytes.data(), chunk.used));
    if (chunk.endsDigest) {
      auto hex = current_->finishHex();
      current_.reset();
      if (!hex) {
        if (!error_) error_ = hex.error();
        // An empty placeholder keeps later digests at the index endDigest() returned for them.
        results_.emplace_back();
      } else {
        results_.push_back(std::move(*hex));
      }
    }
  } catch (const std::bad_alloc&) {
    if (!error_) error_ = Error::OutOfMemory;
    current_.reset();
  }
  chunk.used = 0;
  chunk.endsDigest = false;
}

void Sha256Lane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ is set; chunks queued before the stop are still hashed.
    if (queue_.empty()) return;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    hashChunk(chunk);
    lock.lock();
    // Cleared under the same lock that returns the chunk, after hashing has ended, because
    // digests() takes an empty queue with busy_ false to mean that results_ is complete.
    busy_ = false;
    spare_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

void Sha256Lane::submit(bool endsDigest) {
  filling_.endsDigest = endsDigest;
  if (!threaded_) {
    hashChunk(filling_);
    return;
  }
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(filling_));
  changed_.notify_all();
  // A new chunk is made only while none is spare and fewer than 16 exist; after that the caller
  // waits for the helper to return one.
  if (spare_.empty() && chunksOut_ < kMaxChunks) {
    ++chunksOut_;
    lock.unlock();
    filling_ = Chunk{};
    filling_.bytes.resize(kChunkBytes);
    return;
  }
  changed_.wait(lock, [&] { return !spare_.empty(); });
  filling_ = std::move(spare_.back());
  spare_.pop_back();
}

void Sha256Lane::update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), filling_.bytes.size() - filling_.used);
    std::memcpy(filling_.bytes.data() + filling_.used, bytes.data(), n);
    filling_.used += n;
    bytes = bytes.subspan(n);
    // Submitting as soon as the chunk is full leaves room in filling_ for the next round;
    // otherwise n would be 0 and the loop would not advance. From an empty chunk, 600 KiB submits
    // two chunks and leaves 88 KiB waiting.
    if (filling_.used == filling_.bytes.size()) submit(false);
  }
}

std::size_t Sha256Lane::endDigest() {
  submit(true);
  return ended_++;
}

// Bytes added after the last endDigest() are not part of the result, and the digests are moved
// out.
Result<std::vector<std::string>> Sha256Lane::digests() {
  if (threaded_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  if (error_) return fail(*error_);
  return std::move(results_);
}

FileWritePool::FileWritePool(FileSystem& fs, unsigned threads, std::uint64_t budgetBytes)
    : fs_(fs), budget_(budgetBytes) {
  try {
    for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer helpers (or none: then files are finished on the calling thread).
  }
}

FileWritePool::~FileWritePool() { (void)wait(); }

void FileWritePool::record(std::size_t number, Error error) {
  std::lock_guard lock(mutex_);
  // Failures arriving as 7, 3, 5 leave 3 recorded.
  if (!error_ || number < error_->first) error_ = std::make_pair(number, error);
}

Status FileWritePool::hashAndWrite(Job& job) {
  if (job.hash) {
    Sha256 hash;
    hash.update(job.content);
    HM_TRY_ASSIGN(std::string digest, hash.finishHex());
    std::lock_guard lock(mutex_);
    digests_.emplace_back(job.number, std::move(digest));
  }
  if (!job.content.empty()) HM_TRY(fs_.write(job.file.get(), job.content));
  return {};
}

void FileWritePool::finishOne(Job& job) {
  // This may run on a helper thread, where an exception would end the process: a failed
  // allocation is the failure of this file.
  Status done;
  try {
    done = hashAndWrite(job);
  } catch (const std::bad_alloc&) {
    done = fail(Error::OutOfMemory);
  }
  {
    std::lock_guard lock(mutex_);
    // The budget is given back before the flush, so a slow disk flush does not hold up buffer().
    // The amount is the content's size, which must therefore equal what buffer() counted.
    held_ -= job.content.size();
  }
  changed_.notify_all();
  job.content = {};
  if (done) {
    try {
      done = fs_.flush(job.file.get());
    } catch (const std::bad_alloc&) {
      done = fail(Error::OutOfMemory);
    }
  }
  job.file.reset();
  if (!done) record(job.number, done.error());
}

void FileWritePool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    lock.unlock();
    finishOne(job);
    lock.lock();
  }
}

std::vector<std::byte> FileWritePool::buffer(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // With nothing held, a request above the whole budget is let through, as it could otherwise
  // never proceed. With a budget of 8 MiB and 6 held, a request for 3 waits. Without helpers
  // nobody else could release bytes, so there is no waiting.
  if (!helpers_.empty()) changed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= budget_; });
  held_ += bytes;
  lock.unlock();
  return std::vector<std::byte>(bytes);
}

void FileWritePool::finish(std::size_t number, UniqueFileHandle file, std::vector<std::byte> content,
                           bool hash) {
  Job job{number, std::move(file), std::move(content), hash};
  if (helpers_.empty()) {
    finishOne(job);
    return;
  }
  std::unique_lock lock(mutex_);
  // Keep the number of open handles bounded.
  changed_.wait(lock, [&] { return queue_.size() < 256; });
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

bool FileWritePool::failed() {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

Status FileWritePool::wait() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
  // With the list empty, a later call, such as the destructor's, joins nothing and returns the
  // same recorded error.
  helpers_.clear();
  // Anything still queued (no helper ran) is finished here.
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    finishOne(job);
  }
  std::lock_guard lock(mutex_);
  if (error_) return fail(error_->second);
  return {};
}

// Pairs are in order of completion, not of job number.
std::vector<std::pair<std::size_t, std::string>> FileWritePool::takeDigests() {
  std::lock_guard lock(mutex_);
  return std::move(digests_);
}

}  // namespace hm
