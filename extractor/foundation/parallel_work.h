#pragma once
// Runs one piece of work per index on several threads and reports the failure a single
// thread going through the indexes in order would have met first: the failure of the
// lowest failing index. Once an index has failed, higher indexes are no longer started.
// Each thread has its own state (a folder cache, a buffer), made by `makeState` on that
// thread. When no helper thread can be started, the calling thread does all the work.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "extractor/foundation/error.h"

namespace hm {

// `work(state, index)` returns Status; `makeState()` returns the per-thread state. When
// `failedIndex` is given it receives the failing index, or `count` when none failed.
template <class MakeState, class Work>
Status forEachIndexInOrderOfFailure(std::size_t count, unsigned threads, MakeState&& makeState, Work&& work,
                                    std::size_t* failedIndex = nullptr) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailed{count};
  std::mutex mutex;
  std::optional<Error> error;
  auto record = [&](std::size_t i, Error failure) {
    std::lock_guard lock(mutex);
    if (i < firstFailed.load()) {
      firstFailed = i;
      error = failure;
    }
  };
  auto runThread = [&] {
    std::size_t i = next++;
    try {
      auto state = makeState();
      for (; i < count && i < firstFailed.load(); i = next++) {
        Status done = work(state, i);
        if (!done) record(i, done.error());
      }
    } catch (const std::bad_alloc&) {
      if (i < count) record(i, Error::OutOfMemory);
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < std::min<std::size_t>(threads, count); ++t) helpers.emplace_back(runThread);
  } catch (const std::system_error&) {
    // Fewer helpers; the calling thread works too.
  }
  runThread();
  for (std::thread& helper : helpers) helper.join();
  if (failedIndex) *failedIndex = firstFailed.load();
  if (error) return fail(*error);
  return {};
}

}  // namespace hm
