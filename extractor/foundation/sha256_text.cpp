// The parts of SHA-256 that are the same whichever implementation computes the digest:
// one-call hashing and the hexadecimal form.

#include "extractor/foundation/sha256.h"

namespace hm {

Result<std::string> Sha256::finishHex() {
  HM_TRY_ASSIGN(auto digest, finish());
  return toLowerHex(digest);
}

Result<Sha256Digest> sha256(std::span<const std::byte> bytes) noexcept {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Result<std::string> sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finishHex();
}

std::string toLowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace hm
