#pragma once
// SHA-256 through the Windows cryptography provider (in plain C++ in the native test build
// only), over a buffer or a stream of pieces,
// shown as 64 lowercase hexadecimal digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256. Feed pieces with `update`, then call `finish` once. Movable, not
// copyable. A provider failure (practically never) is remembered and reported by
// `finish` as `Unexpected`, so `update` needs no error check in loops.
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();

  void update(std::span<const std::byte> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
  }
  // The digest of everything fed so far; the object is spent afterwards.
  Result<Sha256Digest> finish() noexcept;
  // `finish` as 64 lowercase hexadecimal digits.
  Result<std::string> finishHex();

 private:
  void* hash_ = nullptr;  // BCRYPT_HASH_HANDLE
  bool failed_ = false;
};

Result<Sha256Digest> sha256(std::span<const std::byte> bytes) noexcept;
Result<std::string> sha256Hex(std::string_view bytes);

// Lowercase hexadecimal digits of `bytes`, two per byte.
std::string toLowerHex(std::span<const std::uint8_t> bytes);

}  // namespace hm
