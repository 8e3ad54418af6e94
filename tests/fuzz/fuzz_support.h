#pragma once
// Shared pieces of the fuzz targets: a check that stops the run with a message (libFuzzer
// keeps the input that caused it), and the split of one input into parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define HM_FUZZ_CHECK(condition)                                                          \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace hm::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes a part from the front of `input`: its length in the first two bytes (little
// endian, capped at `cap`), then that many bytes (fewer when the input ends).
inline std::string_view takePart(std::string_view& input, std::size_t cap) noexcept {
  if (input.size() < 2) {
    input = {};
    return {};
  }
  std::size_t length = static_cast<unsigned char>(input[0]) | (static_cast<unsigned char>(input[1]) << 8);
  input.remove_prefix(2);
  if (length > cap) length = cap;
  if (length > input.size()) length = input.size();
  std::string_view part = input.substr(0, length);
  input.remove_prefix(length);
  return part;
}

}  // namespace hm::fuzz
