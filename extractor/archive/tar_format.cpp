#include "extractor/archive/tar_format.h"

#include <cstring>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {

namespace {

std::string_view field(std::span<const std::byte, kTarBlockSize> block, std::size_t offset,
                       std::size_t length) noexcept {
  return std::string_view(reinterpret_cast<const char*>(block.data()) + offset, length);
}

std::string_view untilNul(std::string_view text) noexcept {
  std::size_t nul = text.find('\0');
  // A field filled to its last byte has no NUL, so all of it counts.
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool isPadding(char c) noexcept { return c == '\0' || c == ' '; }

// Base-8 digits with an optional leading '+' and single '_' between digits, as the
// general integer reader of the original tooling accepted them.
Result<std::uint64_t> parseOctal(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  // A lone "+" has no digits; this test also keeps text[i] below in range.
  if (i == text.size()) return fail(Error::InvalidTarNumber);
  // '_' may separate digits but neither lead nor end the number.
  if (text[i] == '_' || text.back() == '_') return fail(Error::InvalidTarNumber);
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') continue;
    if (c < '0' || c > '7') return fail(Error::InvalidTarNumber);
    // The shift below would push out any of the top three bits that are set, so the value is
    // tested first.
    if (value > (UINT64_MAX >> 3)) return fail(Error::InvalidTarNumber);
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

TarHeaderFields splitTarHeader(std::span<const std::byte, kTarBlockSize> block) noexcept {
  TarHeaderFields f;
  f.name = untilNul(field(block, 0, 100));
  f.mode = field(block, 100, 8);
  f.size = field(block, 124, 12);
  f.checksum = field(block, 148, 8);
  f.typeflag = static_cast<char>(block[156]);
  f.linkname = untilNul(field(block, 157, 100));
  // The sixth byte compared is the NUL. GNU's older magic has a space there, so such a header
  // leaves ustarMagic false and tarHeaderPath ignores its prefix bytes.
  f.ustarMagic = std::memcmp(block.data() + 257, "ustar\0", 6) == 0;
  f.prefix = untilNul(field(block, 345, 155));
  return f;
}

bool isZeroBlock(std::span<const std::byte> block) noexcept {
  for (std::byte b : block) {
    if (b != std::byte{0}) return false;
  }
  return true;
}

Result<std::uint64_t> parseTarNumber(std::string_view text) noexcept {
  if (!text.empty() && (static_cast<unsigned char>(text[0]) & 0x80) != 0) {
    auto first = static_cast<unsigned char>(text[0]);
    // In base-256 form this bit is the sign; the six bits below it start the value.
    if ((first & 0x40) != 0) return fail(Error::InvalidTarNumber);
    std::uint64_t value = first & 0x3F;
    for (std::size_t i = 1; i < text.size(); ++i) {
      // Leading zero bytes cost nothing, so a 12-byte field is fine while its value fits 64 bits.
      // Last bytes 01 00 after zeros give 1, then 256.
      if ((value >> 56) != 0) return fail(Error::Overflow);
      value = (value << 8) | static_cast<unsigned char>(text[i]);
    }
    return value;
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isPadding(text[begin])) ++begin;
  while (end > begin && isPadding(text[end - 1])) --end;
  if (begin == end) return std::uint64_t{0};
  return parseOctal(text.substr(begin, end - begin));
}

Status checkTarHeaderChecksum(std::span<const std::byte, kTarBlockSize> block) noexcept {
  HM_TRY_ASSIGN(auto recorded, parseTarNumber(field(block, 148, 8)));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
  }
  if (sum != recorded) return fail(Error::InvalidTarChecksum);
  return {};
}

Result<std::uint64_t> parsePaxDecimal(std::string_view text) noexcept {
  if (text.empty()) return fail(Error::InvalidPaxRecord);
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isAsciiDigit(c)) return fail(Error::InvalidPaxRecord);
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fail(Error::InvalidPaxRecord);
    value = value * 10 + digit;
  }
  return value;
}

Status forEachPaxRecord(std::string_view body,
                        const std::function<Status(std::string_view, std::string_view)>& onRecord) {
  std::size_t start = 0;
  while (start < body.size()) {
    std::string_view rest = body.substr(start);
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    auto length = parsePaxDecimal(rest.substr(0, space));
    if (!length) return fail(Error::InvalidPaxRecord);
    // The shortest accepted record has four bytes after its length digits, as in "5 a=\n". That
    // bound keeps the subtraction below from wrapping, and the upper one keeps rest[recordLength -
    // 1] in range.
    if (*length < space + 4 || *length > rest.size()) return fail(Error::InvalidPaxRecord);
    auto recordLength = static_cast<std::size_t>(*length);
    if (rest[recordLength - 1] != '\n') return fail(Error::InvalidPaxRecord);
    std::string_view content = rest.substr(space + 1, recordLength - space - 2);
    // Only the first '=' splits the record, so a value may contain more of them.
    std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) return fail(Error::InvalidPaxRecord);
    HM_TRY(onRecord(content.substr(0, equals), content.substr(equals + 1)));
    start += recordLength;
  }
  return {};
}

Status applyPaxRecords(std::string_view body, TarExtensionValues& values) {
  return forEachPaxRecord(body, [&values](std::string_view key, std::string_view value) -> Status {
    if (key == "path") {
      // A repeated key replaces the earlier value. An empty value still sets the optional, so it
      // overrides the header too.
      values.path = std::string(value);
    } else if (key == "linkpath") {
      values.linkPath = std::string(value);
    } else if (key == "size") {
      auto parsed = parsePaxDecimal(value);
      if (!parsed) return fail(Error::InvalidPaxRecord);
      values.size = *parsed;
    } else if (key.size() >= 10 && key.starts_with("GNU.sparse")) {
      return fail(Error::UnsupportedTarType);
    }
    return {};
  });
}

std::string tarHeaderPath(const TarHeaderFields& header) {
  std::string path;
  if (header.ustarMagic && !header.prefix.empty()) {
    path.reserve(header.prefix.size() + 1 + header.name.size());
    path.append(header.prefix).append("/");
  }
  path.append(header.name);
  return path;
}

TarEntryValues resolveTarEntry(const TarHeaderFields& header, std::uint64_t headerSize,
                               const TarExtensionValues& pending, const TarExtensionValues& global) {
  TarEntryValues values;
  // Each value is chosen on its own: an 'x' header that gives only a path still leaves a global
  // size in force.
  values.path = pending.path ? *pending.path : global.path ? *global.path : tarHeaderPath(header);
  values.size = pending.size ? *pending.size : global.size ? *global.size : headerSize;
  values.linkName = pending.linkPath ? std::string_view(*pending.linkPath)
                    : global.linkPath ? std::string_view(*global.linkPath)
                                      : header.linkname;
  return values;
}

}  // namespace hm
