// SHA-256 through BCrypt. The algorithm provider is opened once per process and shared;
// each running hash lets BCrypt own its hash object.

#include "extractor/foundation/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <mutex>
#include <utility>

namespace hm {
namespace {

// The local static is initialized once even when several threads arrive together. A failed open is
// remembered as null too, so every later Sha256 in the process then starts out failed.
BCRYPT_ALG_HANDLE sha256Provider() noexcept {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
      handle = nullptr;
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256::Sha256() noexcept {
  BCRYPT_ALG_HANDLE provider = sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
    // A constructor here cannot report an error, so the failure is kept in `failed_` and surfaces
    // when finish() is called.
    failed_ = true;
    hash = nullptr;
  }
  hash_ = hash;
}

// The source is left failed with no handle, so its destructor frees nothing and its finish() gives
// an error.
Sha256::Sha256(Sha256&& other) noexcept
    : hash_(std::exchange(other.hash_, nullptr)), failed_(std::exchange(other.failed_, true)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (hash_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
    hash_ = std::exchange(other.hash_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

Sha256::~Sha256() {
  if (hash_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
}

void Sha256::update(std::span<const std::byte> bytes) noexcept {
  if (failed_ || hash_ == nullptr) {
    failed_ = true;
    return;
  }
  while (!bytes.empty()) {
    // BCrypt takes a 32-bit length, so larger input goes in pieces: 2.5 GiB is fed as 1, 1 and 0.5
    // GiB.
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_),
                       reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())), piece, 0) < 0) {
      failed_ = true;
      return;
    }
    bytes = bytes.subspan(piece);
  }
}

Result<Sha256Digest> Sha256::finish() noexcept {
  Sha256Digest digest{};
  // On failure the handle stays in `hash_` for the destructor to free; on success it is destroyed
  // below and cleared, so it is not freed twice.
  if (failed_ || hash_ == nullptr ||
      BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), digest.data(), digest.size(), 0) < 0) {
    failed_ = true;
    return fail(Error::Unexpected);
  }
  BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
  hash_ = nullptr;
  failed_ = true;  // spent
  return digest;
}

}  // namespace hm
