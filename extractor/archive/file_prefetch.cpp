/*
 * Helpers claim files in index order, read and hash each one without holding the mutex, and leave
 * the result in that file's slot of done_ until take() collects it. held_ counts the bytes from
 * claim to take(), which is how a slow caller holds the helpers back. Taking in increasing order
 * is what keeps this moving: once all earlier files are taken, the file waited for is either
 * claimed already or next with held_ at zero.
 */
#include "extractor/archive/file_prefetch.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "extractor/archive/parent_folder_cache.h"
#include "extractor/foundation/sha256.h"

namespace hm {

namespace {
constexpr std::size_t kPieceBytes = 65'536;
}  // namespace

unsigned treeWorkThreads() noexcept {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the number is unknown; that becomes one thread.
  return std::clamp(n, 1u, 4u);
}

FilePrefetcher::FilePrefetcher(FileSystem& fs, FileHandle root, std::vector<File> files, unsigned threads,
                               std::uint64_t largestFile, std::uint64_t budgetBytes)
    : fs_(fs), root_(root), files_(std::move(files)), largestFile_(largestFile), budget_(budgetBytes),
      done_(files_.size()) {
  try {
    for (unsigned i = 0; i < threads; ++i) helpers_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer helpers; with none, take() reads each file itself.
  }
}

FilePrefetcher::~FilePrefetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A helper in the middle of a file finishes it first; unclaimed files are not started.
  for (std::thread& helper : helpers_) helper.join();
}

void FilePrefetcher::fetch(std::size_t index, ParentFolderCache& folders, PrefetchedFile& out) {
  const File& file = files_[index];
  auto opened = folders.openFile(file.path);
  if (!opened) {
    out.openError = opened.error();
    return;
  }
  auto info = fs_.stat(opened->get());
  if (!info) {
    out.openError = info.error();
    return;
  }
  // Checked before the buffer is sized, so a wrong file costs no allocation or reading.
  if (info->size != file.size) {
    out.openError = Error::FileSizeMismatch;
    return;
  }
  out.content.resize(static_cast<std::size_t>(file.size));
  Sha256 hash;
  std::uint64_t offset = 0;
  while (offset < file.size) {
    // Each piece is hashed right after it is read: 150,000 bytes go as 65,536, 65,536 and 18,928.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, kPieceBytes));
    std::span<std::byte> piece(out.content.data() + offset, want);
    auto got = readFullAt(fs_, opened->get(), offset, piece);
    if (!got) {
      out.readError = got.error();
      return;
    }
    if (*got != want) {
      out.readError = Error::FileSizeMismatch;  // the file shrank
      return;
    }
    hash.update(piece);
    offset += want;
  }
  auto digest = hash.finishHex();
  if (!digest) {
    out.readError = digest.error();
    return;
  }
  out.sha256 = std::move(*digest);
}

void FilePrefetcher::run() {
  // One cache per helper, because it keeps an open folder that changes from call to call without a
  // lock.
  ParentFolderCache folders(fs_, root_, false);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      // Files left to the caller are skipped here, whichever helper moved past the last one.
      while (next_ < files_.size() && !prefetched(next_)) ++next_;
      // With nothing held, a file larger than the budget is still admitted, alone.
      return stopping_ || (next_ < files_.size() && (held_ == 0 || held_ + files_[next_].size <= budget_));
    });
    if (stopping_) return;
    std::size_t index = next_++;
    // Reserved together with the claim, under the lock, so that helpers cannot jointly overrun the
    // budget.
    held_ += files_[index].size;
    lock.unlock();
    PrefetchedFile result;
    // An exception leaving a thread would end the process, so running out of memory becomes this
    // file's result.
    try {
      fetch(index, folders, result);
    } catch (const std::bad_alloc&) {
      result = PrefetchedFile{};
      result.openError = Error::OutOfMemory;
    }
    lock.lock();
    done_[index] = std::move(result);
    changed_.notify_all();
  }
}

PrefetchedFile FilePrefetcher::take(std::size_t index) {
  if (helpers_.empty()) {
    ParentFolderCache folders(fs_, root_, false);
    PrefetchedFile result;
    fetch(index, folders, result);
    return result;
  }
  std::unique_lock lock(mutex_);
  // Only for indexes where prefetched() is true: the slots of other files are never filled, and
  // this wait would not end.
  changed_.wait(lock, [&] { return done_[index].has_value(); });
  PrefetchedFile result = std::move(*done_[index]);
  done_[index].reset();
  held_ -= files_[index].size;
  changed_.notify_all();
  return result;
}

}  // namespace hm
