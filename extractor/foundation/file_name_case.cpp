#include "extractor/foundation/file_name_case.h"

#include <array>

#include "extractor/foundation/file_name_upcase_table.h"

namespace hm {

namespace {

// Every code unit maps to itself but those of the generated list. Built in place once,
// on first use.
struct UpcaseTable {
  std::array<char16_t, 0x10000> units;

  UpcaseTable() noexcept {
    for (std::size_t unit = 0; unit < units.size(); ++unit) units[unit] = static_cast<char16_t>(unit);
    for (std::size_t i = 0; i < kFileNameUpcasePairCount; ++i) {
      units[kFileNameUpcasePairs[i].unit] = kFileNameUpcasePairs[i].upper;
    }
  }
};

const UpcaseTable& upcaseTable() noexcept {
  static const UpcaseTable table;
  return table;
}

bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The code point of a well-formed sequence of `length` bytes at `pos` (lead byte first), or
// none when it is overlong, a surrogate, above U+10FFFF or cut short.
std::uint32_t decodeSequence(std::string_view name, std::size_t pos, std::size_t length) noexcept {
  constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
  if (name.size() - pos < length) return kInvalid;
  const auto lead = static_cast<unsigned char>(name[pos]);
  std::uint32_t code = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[pos + i]);
    if (!isContinuation(c)) return kInvalid;
    code = (code << 6) | (c & 0x3Fu);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kInvalid;
  return code;
}

}  // namespace

char16_t upcaseFileNameUnit(char16_t unit) noexcept { return upcaseTable().units[unit]; }

namespace detail {

std::uint32_t nextFoldedNonAscii(std::string_view name, std::size_t& pos) noexcept {
  const auto lead = static_cast<unsigned char>(name[pos]);
  std::size_t length = 0;  // a stray continuation byte, an overlong lead or one beyond U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  const std::uint32_t code = length == 0 ? 0xFFFFFFFFu : decodeSequence(name, pos, length);
  if (code == 0xFFFFFFFFu) {
    ++pos;
    return 0x110000u + lead;
  }
  pos += length;
  // A code point beyond the Basic Multilingual Plane is a surrogate pair in UTF-16, and
  // the table leaves surrogates as they are.
  return code < 0x10000 ? upcaseFileNameUnit(static_cast<char16_t>(code)) : code;
}

}  // namespace detail

bool fileNamesEqual(std::string_view a, std::string_view b) noexcept {
  if (a == b) return true;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFoldedCodePoint(a, i) != nextFoldedCodePoint(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::size_t fileNameHash(std::string_view name) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t pos = 0; pos < name.size();) {
    h = (h ^ nextFoldedCodePoint(name, pos)) * 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace hm
