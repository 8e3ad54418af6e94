#pragma once
// Letter case in file names as Windows' file system sees it: two names are one when their
// UTF-16 code units are equal once each went through the file system's upcase table. The
// table covers the whole of Unicode that Windows folds (Latin, Greek, Cyrillic, Armenian,
// Georgian, full-width forms ...), not only A-Z; code units outside the Basic Multilingual
// Plane (surrogate pairs) are never folded. The same table serves both builds, so a rule
// that asks "do these two names name one file" answers on Linux as Windows would.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hm {

// The code unit the file system compares `unit` as.
char16_t upcaseFileNameUnit(char16_t unit) noexcept;

// The next code point of the UTF-8 name `name` from byte `pos` on, upcased as the file
// system does, and `pos` moved past it. A byte that does not start a valid sequence gives
// 0x110000 plus the byte (no character), so that it equals nothing but the same byte.
inline std::uint32_t nextFoldedCodePoint(std::string_view name, std::size_t& pos) noexcept;

// Whether the UTF-8 names (or '/'-separated paths) `a` and `b` name one file on Windows.
bool fileNamesEqual(std::string_view a, std::string_view b) noexcept;

// A hash of `name` that names equal by fileNamesEqual share.
std::size_t fileNameHash(std::string_view name) noexcept;

namespace detail {
std::uint32_t nextFoldedNonAscii(std::string_view name, std::size_t& pos) noexcept;
}

inline std::uint32_t nextFoldedCodePoint(std::string_view name, std::size_t& pos) noexcept {
  const auto c = static_cast<unsigned char>(name[pos]);
  if (c < 0x80) {
    ++pos;
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  }
  return detail::nextFoldedNonAscii(name, pos);
}

}  // namespace hm
