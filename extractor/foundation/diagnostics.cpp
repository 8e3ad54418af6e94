/*
 * Builds each diagnostic in memory, then passes it to writeStandardError under one process-wide
 * lock.
 */
#include "extractor/foundation/diagnostics.h"

#include <mutex>
#include <string>

#include "extractor/foundation/diagnostics_output.h"

namespace hm {
namespace {

// A function-local static is initialised on first use, so callers need no start-up order.
std::mutex& diagnosticsLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void writeDiagnosticLine(std::string_view line) noexcept {
  try {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    // Taken after the line is assembled, so other threads wait only for the write.
    std::lock_guard guard(diagnosticsLock());
    writeStandardError(whole);
  } catch (...) {
  }
}

void writeDiagnosticText(std::string_view text) noexcept {
  try {
    std::lock_guard guard(diagnosticsLock());
    writeStandardError(text);
  } catch (...) {
  }
}

void writeErrorDiagnostic(std::string_view prefix, Error error) noexcept {
  try {
    std::string line(prefix);
    line += "error.";
    line += errorName(error);
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

}  // namespace hm
