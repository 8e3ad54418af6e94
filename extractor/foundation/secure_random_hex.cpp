// Random bytes as hexadecimal text, over whichever generator fills them.

#include "extractor/foundation/secure_random.h"

#include <vector>

#include "extractor/foundation/sha256.h"

namespace hm {

Result<std::string> secureRandomHex(std::size_t byteCount) {
  std::vector<std::uint8_t> bytes(byteCount);
  HM_TRY(fillSecureRandom(std::as_writable_bytes(std::span<std::uint8_t>(bytes))));
  return toLowerHex(bytes);
}

}  // namespace hm
