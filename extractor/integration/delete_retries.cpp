/*
 * Repeats a deletion until it succeeds or the policy's tries are used up. Both public functions
 * hand their deletion as a lambda to one shared loop, which returns the first success or the last
 * error.
 */
#include "extractor/integration/delete_retries.h"

#include <chrono>
#include <thread>

namespace hm {
namespace {

void sleepFor(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class Attempt>
Status retry(const RetryPolicy& policy, Attempt attempt) {
  Status last;
  for (int i = 0; i < policy.attempts; ++i) {
    // Pauses stand only between tries: 60 tries at 500 ms wait at most 59 times, 29.5 seconds in
    // all, and nothing is waited for after the last failure.
    if (i > 0) {
      if (policy.pause) {
        policy.pause(policy.pauseMs);
      } else {
        sleepFor(policy.pauseMs);
      }
    }
    last = attempt();
    if (last) return last;
  }
  return last;
}

}  // namespace

RetryPolicy treeDeletionRetries() { return RetryPolicy{60, 500, nullptr}; }
RetryPolicy fileDeletionRetries() { return RetryPolicy{20, 250, nullptr}; }

Status deleteTreeWithRetries(FileSystem& fs, FileHandle dir, std::string_view relativePath,
                             const RetryPolicy& policy) {
  return retry(policy, [&]() -> Status {
    Status removed = removeTree(fs, dir, relativePath);
    // Turned into success inside the attempt, so the loop stops at once.
    if (!removed && removed.error() == Error::FileNotFound) return {};
    return removed;
  });
}

Status deleteFileWithRetries(FileSystem& fs, FileHandle dir, std::string_view relativePath,
                             const RetryPolicy& policy) {
  return retry(policy, [&]() -> Status {
    Status removed = fs.remove(dir, relativePath);
    if (!removed && (removed.error() == Error::FileNotFound || removed.error() == Error::NotDir)) {
      return {};
    }
    return removed;
  });
}

}  // namespace hm
