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
  try {
    helper_ = std::thread([this] { run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    threaded_ = false;
  }
  filling_.bytes.resize(kChunkBytes);
  chunksOut_ = 1;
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
  if (!current_) current_.emplace();
  current_->update(std::span<const std::byte>(chunk.bytes.data(), chunk.used));
  if (chunk.endsDigest) {
    auto hex = current_->finishHex();
    current_.reset();
    if (!hex) {
      if (!error_) error_ = hex.error();
      results_.emplace_back();
    } else {
      results_.push_back(std::move(*hex));
    }
  }
  chunk.used = 0;
  chunk.endsDigest = false;
}

void Sha256Lane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    hashChunk(chunk);
    lock.lock();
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
    if (filling_.used == filling_.bytes.size()) submit(false);
  }
}

std::size_t Sha256Lane::endDigest() {
  submit(true);
  return ended_++;
}

Result<std::vector<std::string>> Sha256Lane::digests() {
  if (threaded_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  if (error_) return fail(*error_);
  return std::move(results_);
}

FlushPool::FlushPool(FileSystem& fs, unsigned threads) : fs_(fs) {
  try {
    for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer helpers (or none: then files are flushed on the calling thread).
  }
}

FlushPool::~FlushPool() { (void)finish(); }

void FlushPool::flushOne(FileHandle file) {
  Status flushed = fs_.flush(file);
  fs_.close(file);
  if (!flushed) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = flushed.error();
  }
}

void FlushPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    FileHandle file = queue_.front();
    queue_.pop_front();
    ++active_;
    lock.unlock();
    flushOne(file);
    lock.lock();
    --active_;
    changed_.notify_all();
  }
}

void FlushPool::flushAndClose(FileHandle file) {
  if (helpers_.empty()) {
    flushOne(file);
    return;
  }
  std::unique_lock lock(mutex_);
  // Keep the number of open handles bounded.
  changed_.wait(lock, [&] { return queue_.size() < 256; });
  queue_.push_back(file);
  changed_.notify_all();
}

Status FlushPool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
  helpers_.clear();
  // Anything still queued (no helper ran) is flushed here.
  while (!queue_.empty()) {
    FileHandle file = queue_.front();
    queue_.pop_front();
    flushOne(file);
  }
  std::lock_guard lock(mutex_);
  if (error_) return fail(*error_);
  return {};
}

}  // namespace hm
