#pragma once
// Cooperative cancellation of work that pulls a stream: a download and the patch
// application that reads what it wrote both stop at their next read once it is canceled.

#include <atomic>
#include <functional>
#include <mutex>

#include "extractor/foundation/error.h"

namespace hm {

// Shared between the thread that decides and the task that works. A hook registered by
// the worker (closing its connection) runs once on cancel; it runs under the token's
// lock, so once `clearCancelHook` has returned it never runs again and the worker may
// release what the hook touches.
class CancellationToken {
 public:
  bool canceled() const noexcept { return canceled_.load(std::memory_order_acquire); }
  Status check() const noexcept {
    if (canceled()) return fail(Error::Canceled);
    return {};
  }
  void cancel() noexcept {
    std::lock_guard lock(mutex_);
    if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
    if (hook_) {
      hook_();
      hook_ = nullptr;
    }
  }
  // Runs `hook` at cancellation, or at once when already canceled.
  void setCancelHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    if (canceled_.load(std::memory_order_acquire)) {
      if (hook) hook();
      return;
    }
    hook_ = std::move(hook);
  }
  void clearCancelHook() noexcept {
    std::lock_guard lock(mutex_);
    hook_ = nullptr;
  }

 private:
  std::atomic<bool> canceled_{false};
  std::mutex mutex_;
  std::function<void()> hook_;
};

}  // namespace hm
