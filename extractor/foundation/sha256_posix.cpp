// SHA-256 computed in plain C++ behind the same interface as the BCrypt one, for the native
// sanitizer and fuzzing build only; the Windows programs keep the system's provider.

#include "extractor/foundation/sha256.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace hm {
namespace {

struct PortableSha256 {
  std::array<std::uint32_t, 8> state{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  std::array<std::uint8_t, 64> block{};
  std::size_t used = 0;
  std::uint64_t totalBytes = 0;
};

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

void compress(PortableSha256& h, const std::uint8_t* p) noexcept {
  std::array<std::uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
           (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, k] = h.state;
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add{a, b, c, d, e, f, g, k};
  for (int i = 0; i < 8; ++i) h.state[i] += add[i];
}

PortableSha256* stateOf(void* hash) noexcept { return static_cast<PortableSha256*>(hash); }

}  // namespace

Sha256::Sha256() noexcept {
  hash_ = new (std::nothrow) PortableSha256();
  failed_ = hash_ == nullptr;
}

Sha256::Sha256(Sha256&& other) noexcept
    : hash_(std::exchange(other.hash_, nullptr)), failed_(std::exchange(other.failed_, true)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    delete stateOf(hash_);
    hash_ = std::exchange(other.hash_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

Sha256::~Sha256() { delete stateOf(hash_); }

void Sha256::update(std::span<const std::byte> bytes) noexcept {
  if (failed_ || hash_ == nullptr) {
    failed_ = true;
    return;
  }
  PortableSha256& h = *stateOf(hash_);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  h.totalBytes += left;
  while (left > 0) {
    std::size_t take = std::min(left, h.block.size() - h.used);
    std::memcpy(h.block.data() + h.used, p, take);
    h.used += take;
    p += take;
    left -= take;
    if (h.used == h.block.size()) {
      compress(h, h.block.data());
      h.used = 0;
    }
  }
}

Result<Sha256Digest> Sha256::finish() noexcept {
  if (failed_ || hash_ == nullptr) {
    failed_ = true;
    return fail(Error::Unexpected);
  }
  PortableSha256& h = *stateOf(hash_);
  const std::uint64_t bits = h.totalBytes * 8;
  h.block[h.used++] = 0x80;
  if (h.used > 56) {
    std::memset(h.block.data() + h.used, 0, h.block.size() - h.used);
    compress(h, h.block.data());
    h.used = 0;
  }
  std::memset(h.block.data() + h.used, 0, 56 - h.used);
  for (int i = 0; i < 8; ++i) h.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  compress(h, h.block.data());
  Sha256Digest digest{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h.state[i] >> (24 - 8 * j));
  }
  delete stateOf(hash_);
  hash_ = nullptr;
  failed_ = true;  // spent
  return digest;
}

}  // namespace hm
