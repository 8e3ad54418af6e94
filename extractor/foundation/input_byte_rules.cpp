#include "extractor/foundation/input_byte_rules.h"

#include <cstdint>
#include <cstring>

#include "extractor/foundation/path_rules.h"

namespace hm {
namespace {

constexpr std::size_t kMaxArchivePathBytes = 4096;
constexpr std::size_t kMaxAppNameBytes = 240;
constexpr std::size_t kMaxPrintableTextBytes = 256;

bool isAsciiControl(unsigned char c) noexcept { return c < 0x20; }

// A stem that Windows maps to a device whatever folder it is in.
bool isReservedDeviceStem(std::string_view stem) noexcept {
  if (stem.size() == 3) {
    return equalsIgnoringAsciiCase(stem, "con") || equalsIgnoringAsciiCase(stem, "prn") ||
           equalsIgnoringAsciiCase(stem, "aux") || equalsIgnoringAsciiCase(stem, "nul");
  }
  if (stem.size() == 4) {
    const std::string_view head = stem.substr(0, 3);
    // "com1" is reserved, while "com0" is not; "com10" has five bytes and never gets here.
    const char digit = stem[3];
    return (equalsIgnoringAsciiCase(head, "com") || equalsIgnoringAsciiCase(head, "lpt")) &&
           digit >= '1' && digit <= '9';
  }
  return false;
}

// One '/'-free component of an archive path.
bool isValidArchiveComponent(std::string_view component) noexcept {
  if (component.empty()) return false;
  if (component == "." || component == "..") return false;
  for (const char ch : component) {
    // Where char is signed, a byte of 0x80 or above is negative and would be taken for a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiControl(c) || c == '\\' || c == 0x7F) return false;
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|':
        return false;
      default:
        break;
    }
  }
  const char last = component.back();
  if (last == ' ' || last == '.') return false;
  // Cutting at the first dot makes "nul.tar.gz" test as "nul" and fail, while "null.txt" passes. A
  // name such as ".config" has an empty stem, which is not reserved.
  const std::size_t dot = component.find('.');
  return !isReservedDeviceStem(dot == std::string_view::npos ? component : component.substr(0, dot));
}

}  // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // ASCII runs are the common case: skip eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set high bit means that a non-ASCII byte is somewhere in these eight; the code below
      // then advances through the ASCII bytes before it one at a time.
      if ((word & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    // The skip loop may have consumed the input exactly, and reading *p would then go past its
    // end.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    // These bounds apply to the second byte only; the lead byte narrows them where needed. E0 80
    // 80 fails because 0x80 is below the raised limit 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c == 0xE0) {
      length = 3;
      low = 0xA0;  // below is an overlong form
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      length = 3;
    } else if (c == 0xED) {
      length = 3;
      high = 0x9F;  // above encodes a surrogate
    } else if (c == 0xF0) {
      length = 4;
      low = 0x90;  // below is an overlong form
    } else if (c >= 0xF1 && c <= 0xF3) {
      length = 4;
    } else if (c == 0xF4) {
      length = 4;
      high = 0x8F;  // above is beyond U+10FFFF
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5-FF
    }
    // Must come before the continuation bytes are read, since a sequence cut off by the end of the
    // text has none to look at.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAsciiCase(a[i]) != foldAsciiCase(b[i])) return false;
  }
  return true;
}

bool isValidNameComponent(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name == "." || name == "..") return false;
  const char last = name.back();
  if (last == ' ' || last == '.') return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAsciiControl(c)) return false;
    // Unlike the archive component rule, this one refuses '%' as well.
    switch (c) {
      case '"':
      case '%':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool isValidAppName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxAppNameBytes) return false;
  // Bytes of 0x80 and above pass without a UTF-8 check, which isPrintableText does make.
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool isKnownChannel(std::string_view channel) noexcept {
  return channel == "stable" || channel == "canary" || channel == "dev";
}

Status validateArchivePath(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxArchivePathBytes) return fail(Error::InvalidArchivePath);
  if (!isValidUtf8(path)) return fail(Error::InvalidArchivePath);
  std::size_t start = 0;
  // Runs once per component, including the one after a final slash: "a/" yields "a" and then an
  // empty component, which is refused. "/a" and "a//b" fail the same way.
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!isValidArchiveComponent(component)) return fail(Error::InvalidArchivePath);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Status validateLinkTarget(std::string_view entryPath, std::string_view target) noexcept {
  if (target.empty() || target.size() > kMaxArchivePathBytes || target.front() == '/') {
    return fail(Error::InvalidLinkTarget);
  }
  if (!isValidUtf8(target)) return fail(Error::InvalidLinkTarget);
  // Counts the folders that enclose the link. For "a/b/link" it starts at 2, so "../../x" reaches
  // the root and is accepted, while "../../../x" fails at its third "..".
  std::size_t depth = 0;
  for (const char c : entryPath) {
    if (c == '/') ++depth;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = target.find('/', start);
    const std::string_view component = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == ".") {
      // stays in the same folder
    } else if (component == "..") {
      // Tested at every step rather than on the final depth, so a target that leaves the root and
      // comes back is refused too. It also keeps the unsigned depth from wrapping below zero.
      if (depth == 0) return fail(Error::InvalidLinkTarget);
      --depth;
    } else {
      if (!isValidArchiveComponent(component)) return fail(Error::InvalidLinkTarget);
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

bool isPrintableText(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxPrintableTextBytes) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return isValidUtf8(text);
}

bool isBuildHash(std::string_view text) noexcept {
  if (text.empty() || text.size() > 13) return false;
  for (const char c : text) {
    if (!(isAsciiDigit(c) || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool isHex32(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool installRootLeafMatches(std::string_view root, std::string_view channel,
                            std::string_view appName,
                            std::optional<std::string_view> installRootName) noexcept {
  // A bare drive or share root has an empty leaf.
  const std::string_view leaf = pathLeaf(root);
  // The channel is compared first, so a match here counts even when the expected name below is not
  // a valid component.
  if (equalsIgnoringAsciiCase(leaf, channel)) return true;
  const std::string_view expected = installRootName ? *installRootName : appName;
  // Without this test an empty expected name would equal the empty leaf of a bare drive.
  if (!isValidNameComponent(expected)) return false;
  return equalsIgnoringAsciiCase(leaf, expected);
}

bool isLowerHex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

}  // namespace hm
