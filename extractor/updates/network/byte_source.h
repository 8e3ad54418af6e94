#pragma once
// Streams and cancellation of the update downloads and patches. Free of windows.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/error.h"

namespace hm {

// The body of a download and the patched archive are pulled through the same reader the
// tar extractor takes, so either can be handed to it directly.
using ByteSource = ByteReader;

// Cooperative cancellation shared between the thread that decides and the task that
// works. A hook registered by the worker (closing its connection) runs once on cancel; it
// runs under the token's lock, so once `clearCancelHook` has returned it never runs again
// and the worker may release what the hook touches.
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
