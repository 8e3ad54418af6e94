#pragma once
// Cryptographically secure random bytes from the system's generator (BCryptGenRandom).

#include <cstddef>
#include <span>
#include <string>

#include "extractor/foundation/error.h"

namespace hm {

// Fills `out` with random bytes; a generator failure gives `Unexpected`.
Status fillSecureRandom(std::span<std::byte> out) noexcept;

// `byteCount` random bytes as 2 * byteCount lowercase hexadecimal digits.
Result<std::string> secureRandomHex(std::size_t byteCount);

}  // namespace hm
