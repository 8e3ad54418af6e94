// Random bytes from the kernel's generator, for the native sanitizer and fuzzing build.

#include "extractor/foundation/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace hm {

Status fillSecureRandom(std::span<std::byte> out) noexcept {
  while (!out.empty()) {
    ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(Error::Unexpected);
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace hm
