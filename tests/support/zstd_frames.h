#pragma once
// Zstandard frames laid out by hand for tests, where the real encoder would not write the
// shape a test needs: raw blocks behind a chosen frame header (any window descriptor, a
// declared content size, a dictionary id, a right or wrong checksum).

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace hm::test {

inline std::string blockHeader(std::uint32_t size, unsigned type, bool last) {
  std::uint32_t value = (size << 3) | (type << 1) | (last ? 1u : 0u);
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF)};
}

// Magic, descriptor byte, optional window descriptor (none: a single-segment frame),
// optional dictionary id (1 byte), optional 8-byte content size (`declaredSize` when given,
// else the content's size), then `content` as raw blocks of at most 128 KiB (an empty last
// block after them with `emptyLastBlock`) and, when asked, the XXH64-based checksum (or
// `checksumOverride`).
struct RawFrame {
  std::optional<std::uint8_t> windowDescriptor = 0x58;  // 2^(10+11) = 2 MiB
  std::optional<std::uint8_t> dictionaryId;
  bool contentSize = false;
  std::optional<std::uint64_t> declaredSize;
  bool emptyLastBlock = false;
  bool checksum = false;
  std::optional<std::uint32_t> checksumOverride;
};

// The window descriptor of a window of 2^log bytes.
inline std::uint8_t windowDescriptorOf(int log) { return static_cast<std::uint8_t>((log - 10) << 3); }

inline std::string rawFrame(const std::string& content, const RawFrame& layout = {}) {
  std::string out = "\x28\xb5\x2f\xfd";
  std::uint8_t descriptor = 0;
  const bool declares = layout.contentSize || layout.declaredSize;
  if (declares) descriptor |= 0xC0;  // 8-byte content size
  if (!layout.windowDescriptor) descriptor |= 0x20;
  if (layout.checksum) descriptor |= 0x04;
  if (layout.dictionaryId) descriptor |= 0x01;
  out.push_back(static_cast<char>(descriptor));
  if (layout.windowDescriptor) out.push_back(static_cast<char>(*layout.windowDescriptor));
  if (layout.dictionaryId) out.push_back(static_cast<char>(*layout.dictionaryId));
  if (declares) {
    const std::uint64_t size = layout.declaredSize.value_or(content.size());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  } else if (!layout.windowDescriptor) {
    out.push_back(static_cast<char>(content.size() & 0xFF));  // single segment: 1-byte size
  }
  std::size_t pos = 0;
  do {
    std::size_t n = std::min<std::size_t>(content.size() - pos, 131072);
    bool last = pos + n == content.size() && !layout.emptyLastBlock;
    out += blockHeader(static_cast<std::uint32_t>(n), 0, last);
    out.append(content, pos, n);
    pos += n;
  } while (pos < content.size());
  if (layout.emptyLastBlock) out += blockHeader(0, 0, true);
  if (layout.checksum) {
    std::uint32_t sum = layout.checksumOverride.value_or(
        static_cast<std::uint32_t>(XXH64(content.data(), content.size(), 0)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
  }
  return out;
}

// `tar` as three frames: the middle one 4,000 bytes of raw blocks whose header declares
// its content size and a 128 MiB window (no single-segment flag), the two around it made
// by `compress`. Decoded in one step, such a frame passes the library's window check by.
template <class Compress>
std::string threeFramesWithAWideMiddle(const std::string& tar, Compress&& compress) {
  const std::size_t middle = tar.size() / 8;  // 4,000 bytes fit behind it in a small bundle
  return compress(tar.substr(0, middle)) +
         rawFrame(tar.substr(middle, 4000), {.windowDescriptor = windowDescriptorOf(27), .contentSize = true}) +
         compress(tar.substr(middle + 4000));
}

}  // namespace hm::test
