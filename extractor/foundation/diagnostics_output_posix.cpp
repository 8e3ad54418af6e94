// Standard error through the POSIX descriptor, for the native sanitizer and fuzzing build.

#include "extractor/foundation/diagnostics_output.h"

#include <unistd.h>

#include <cerrno>

namespace hm {

void writeStandardError(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace hm
