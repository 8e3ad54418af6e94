// The process-wide bootstrap step and trace switch. Both are written rarely and read from
// any thread, so they are atomics; the step text itself is a literal that never moves.

#include "extractor/foundation/bootstrap_trace.h"

#include <atomic>
#include <string>

#include "extractor/foundation/diagnostics.h"

namespace hm {
namespace {

constexpr std::string_view kInitialStep = "command dispatch";

std::atomic<bool> traceEnabled{false};
std::atomic<const char*> stepData{kInitialStep.data()};
std::atomic<std::size_t> stepSize{kInitialStep.size()};
std::atomic_flag stepLock = ATOMIC_FLAG_INIT;

}  // namespace

void enableBootstrapTrace() noexcept { traceEnabled.store(true, std::memory_order_release); }

bool bootstrapTraceEnabled() noexcept { return traceEnabled.load(std::memory_order_acquire); }

void announceBootstrapStep(std::string_view step) noexcept {
  while (stepLock.test_and_set(std::memory_order_acquire)) {
  }
  stepData.store(step.data(), std::memory_order_relaxed);
  stepSize.store(step.size(), std::memory_order_relaxed);
  stepLock.clear(std::memory_order_release);
  if (!bootstrapTraceEnabled()) return;
  try {
    std::string line = "Bootstrap trace: ";
    line += step;
    writeDiagnosticLine(line);
  } catch (...) {
    // A trace line that cannot be formed is dropped; tracing never changes an outcome.
  }
}

std::string_view currentBootstrapStep() noexcept {
  while (stepLock.test_and_set(std::memory_order_acquire)) {
  }
  std::string_view step(stepData.load(std::memory_order_relaxed),
                        stepSize.load(std::memory_order_relaxed));
  stepLock.clear(std::memory_order_release);
  return step;
}

}  // namespace hm
