#include "extractor/foundation/secure_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace hm {

Status fillSecureRandom(std::span<std::byte> out) noexcept {
  while (!out.empty()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), piece,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      return fail(Error::Unexpected);
    }
    out = out.subspan(piece);
  }
  return {};
}

}  // namespace hm
