/*
 * Wraps single deletions in a loop that stops at the first success or after the policy's last try.
 * Both deletions turn "already gone" into success inside the attempt, so an absent entry ends the
 * loop at once instead of using up the pauses.
 */
#include "extractor/integration/uninstall/delete_retries.h"

namespace hm {
namespace {

// The pause falls only between tries, so 60 tries at 500 ms wait at most 59 × 500 ms = 29.5 s. Any
// error is retried, whatever its kind.
template <class Attempt>
Status retry(const RetryPolicy& policy, Attempt attempt) {
  Status last;
  for (int i = 0; i < policy.attempts; ++i) {
    if (i > 0) {
      if (policy.pause) policy.pause(policy.pauseMs);
    }
    last = attempt();
    if (last) return last;
  }
  return last;
}

}  // namespace

RetryPolicy treeDeletionRetries(RetryPause pause) { return RetryPolicy{60, 500, std::move(pause)}; }
RetryPolicy fileDeletionRetries(RetryPause pause) { return RetryPolicy{20, 250, std::move(pause)}; }

Status deleteTreeWithRetries(FileSystem& fs, FileHandle dir, std::string_view relativePath,
                             const RetryPolicy& policy) {
  return retry(policy, [&]() -> Status {
    Status removed = removeTree(fs, dir, relativePath);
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
