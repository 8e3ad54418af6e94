#include "extractor/foundation/diagnostics.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace hm {
namespace {

std::mutex& diagnosticsLock() {
  static std::mutex lock;
  return lock;
}

// Writes all of `text` to standard error; the caller holds the lock.
void writeLocked(std::string_view text) noexcept {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    if (!WriteFile(err, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

}  // namespace

void writeDiagnosticLine(std::string_view line) noexcept {
  try {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard guard(diagnosticsLock());
    writeLocked(whole);
  } catch (...) {
  }
}

void writeDiagnosticText(std::string_view text) noexcept {
  try {
    std::lock_guard guard(diagnosticsLock());
    writeLocked(text);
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
