// The generic URI syntax: parsing, recomposition and reference resolution.

#include "extractor/foundation/uri_parser.h"

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

bool isAlpha(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isUnreserved(unsigned char c) noexcept {
  return isAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) noexcept {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
// Checks that `text` consists of allowed bytes and well-formed percent escapes.
template <class Allowed>
bool validComponent(std::string_view text, Allowed allowed) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // An escape needs two more bytes: "%41" passes, while "%4" at the end of the text is refused
      // before anything past it is read.
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool isPchar(unsigned char c) noexcept {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool validPath(std::string_view path) noexcept {
  return validComponent(path, [](unsigned char c) { return isPchar(c) || c == '/'; });
}
// Also used for fragments, which allow the same bytes as a query.
bool validQuery(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isPchar(c) || c == '/' || c == '?'; });
}
bool validUserInfo(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}
// Without ':' and '@', a stray delimiter left over from splitting the authority fails here. Empty
// text passes, so an empty host is valid.
bool validRegName(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); });
}

bool validScheme(std::string_view text) noexcept {
  if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!isAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The form is "v", at least one hex digit, ".", then at least one more byte, so "v1.a" is the
// shortest that passes.
bool validIpFuture(std::string_view text) noexcept {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t pos = 1;
  while (pos < text.size() && isHexDigit(text[pos])) ++pos;
  if (pos == 1 || pos >= text.size() || text[pos] != '.') return false;
  ++pos;
  if (pos == text.size()) return false;
  for (; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

bool validHost(std::string_view host) noexcept {
  if (host.starts_with("[")) {
    if (host.size() < 2 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    // Only the verdict of parseIpv6 matters here; the address bytes are dropped and the host is
    // kept as text.
    std::array<std::uint8_t, 16> v6{};
    return parseIpv6(inner, v6) || validIpFuture(inner);
  }
  return validRegName(host);
}

// Splits "user@host:port". `parts` may be partly filled when this fails, so callers pass the error
// on and drop the parts.
Status parseAuthority(std::string_view authority, UriParts& parts) {
  // Splitting at the first '@' is enough: a second one would land in the host or port, and neither
  // accepts it.
  std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!validUserInfo(user)) return fail(Error::InvalidUpdateUrl);
    parts.userInfo = std::string(user);
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  // An IP literal holds colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:80" gives the host "[::1]" and the rest ":80".
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::InvalidUpdateUrl);
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!rest.empty()) {
    // Only reachable after a bracketed host, as in "[::1]x"; otherwise the rest begins at the
    // colon found above.
    if (rest[0] != ':') return fail(Error::InvalidUpdateUrl);
    std::string_view digits = rest.substr(1);
    for (unsigned char c : digits) {
      if (!isAsciiDigit(c)) return fail(Error::InvalidUpdateUrl);
    }
    // "host:" stores an empty port and "host" stores none, so composeUri can write each back as it
    // was. The digits stay text, and no numeric limit is applied here.
    parts.port = std::string(digits);
  }
  if (!validHost(host)) return fail(Error::InvalidUpdateUrl);
  parts.host = std::string(host);
  return {};
}

// hier-part or relative-part, then query and fragment, after the scheme (if any).
Status parseAfterScheme(std::string_view rest, UriParts& parts) {
  // The fragment is cut off first because it may itself hold '?' and '/': in "a?b#c?d" the query
  // is "b" and the fragment "c?d".
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!validQuery(fragment)) return fail(Error::InvalidUpdateUrl);
    parts.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  // The query goes next, before any slash is looked at, because it may hold '/' too. What remains
  // is only authority and path.
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (!validQuery(query)) return fail(Error::InvalidUpdateUrl);
    parts.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.hasAuthority = true;
    HM_TRY(parseAuthority(authority, parts));
    // The slash stays with the path, so a path after an authority is either empty or starts with
    // '/'.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!validPath(rest)) return fail(Error::InvalidUpdateUrl);
  parts.path = std::string(rest);
  return {};
}

// The scheme of a reference: text before the first ':' that comes before any '/', '?'
// or '#', when it is a valid scheme.
std::optional<std::size_t> schemeEnd(std::string_view text) noexcept {
  // In "a/b:c" the '/' comes first, so the colon belongs to the path and there is no scheme.
  std::size_t stop = text.find_first_of(":/?#");
  if (stop == std::string_view::npos || text[stop] != ':') return std::nullopt;
  if (!validScheme(text.substr(0, stop))) return std::nullopt;
  return stop;
}

// Moves one segment at a time from `input` to `output`, dropping "." and letting ".." take back
// the last segment moved. For "/a/b/../c" the output grows to "/a/b", falls back to "/a" at
// "/../", and ends as "/a/c".
std::string removeDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Only "/." is removed; the second slash stays to open the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      if (input == "/..") {
        input = "/";
      } else {
        input.remove_prefix(3);
      }
      // Drops the last output segment with its slash. When the output is already empty nothing
      // happens, so "/../x" gives "/x" and cannot climb above the root.
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A leading slash travels with its segment, so the search for the next one starts behind it:
      // "/b/c" moves "/b" and leaves "/c". At least one byte is taken each time, so the loop ends.
      std::size_t start = input.starts_with("/") ? 1 : 0;
      std::size_t next = input.find('/', start);
      std::size_t take = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, take));
      input.remove_prefix(take);
    }
  }
  return output;
}

// Puts a relative path in place of the base's last segment: base "/a/b" with "c" gives "/a/c". The
// result may still hold dot segments, which the caller removes.
std::string mergePaths(const UriParts& base, std::string_view referencePath) {
  if (base.hasAuthority && base.path.empty()) {
    // Appended rather than "/" + text, which GCC 12 misreads as an overlapping copy.
    std::string merged = "/";
    merged += referencePath;
    return merged;
  }
  std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(referencePath);
  return base.path.substr(0, last + 1) + std::string(referencePath);
}

}  // namespace

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool parseIpv4(std::string_view text, std::array<std::uint8_t, 4>& out) noexcept {
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t begin = pos;
    unsigned value = 0;
    // Stopping after three digits keeps `value` at 999 or less; a fourth digit is refused below.
    while (pos < text.size() && isAsciiDigit(text[pos]) && pos - begin < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - begin;
    if (digits == 0 || value > 255) return false;
    // "0" is a valid part, but "01" is refused, since some readers would take it as octal.
    if (digits > 1 && text[begin] == '0') return false;
    if (pos < text.size() && isAsciiDigit(text[pos])) return false;
    // Parts are stored as they are read, so `out` may be partly overwritten when a later part
    // fails.
    out[part] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

namespace {

// The 16-bit groups of an IPv6 address as written, and where "::" stands among them.
struct Ipv6Groups {
  std::array<std::uint16_t, 8> values{};
  int count = 0;
  int gap = -1;  // index in values where "::" stands
};

bool parseHexGroup(std::string_view piece, std::uint16_t& out) noexcept {
  // An empty piece is refused, which is how a third colon in a row, as in "1:::2", fails.
  if (piece.empty() || piece.size() > 4) return false;
  unsigned value = 0;
  for (char c : piece) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Reads the groups from `pos` on, marking a "::" that stands between or after them.
bool readIpv6Groups(std::string_view text, std::size_t pos, Ipv6Groups& groups) noexcept {
  while (pos < text.size()) {
    // Keeps the index into `values` below 8 for the group read next.
    if (groups.count == 8) return false;
    // A trailing dotted quad stands for the last two groups.
    std::size_t next = text.find(':', pos);
    std::string_view piece = text.substr(pos, next == std::string_view::npos ? text.npos : next - pos);
    if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::array<std::uint8_t, 4> v4{};
      if (groups.count > 6 || !parseIpv4(piece, v4)) return false;
      groups.values[groups.count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups.values[groups.count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      return true;
    }
    if (!parseHexGroup(piece, groups.values[groups.count])) return false;
    ++groups.count;
    pos += piece.size();
    if (pos == text.size()) break;
    // pos is at ':'
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      // A second "::" would leave it unclear how many zero groups each one stands for.
      if (groups.gap >= 0) return false;
      // The gap is the number of groups read so far: for "1::2" it is 1, so the zeros go between
      // values[0] and values[1].
      groups.gap = groups.count;
      pos += 2;
      if (pos == text.size()) break;
    } else {
      ++pos;
      if (pos == text.size()) return false;  // trailing single ':'
    }
  }
  return true;
}

// Sets the groups around "::", which stands for at least one zero group; without it
// there must be eight.
bool expandIpv6Groups(const Ipv6Groups& groups, std::array<std::uint16_t, 8>& full) noexcept {
  if (groups.gap < 0) {
    if (groups.count != 8) return false;
    full = groups.values;
    return true;
  }
  if (groups.count > 7) return false;
  // Groups after the gap are aligned to the end: "1::2:3" has count 3 and gap 1, so the tail is 2.
  // full[0] is 1, full[6] is 2, full[7] is 3, and the rest stay zero from the caller's
  // initialization.
  int tail = groups.count - groups.gap;
  for (int i = 0; i < groups.gap; ++i) full[i] = groups.values[i];
  for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups.values[groups.gap + i];
  return true;
}

}  // namespace

bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16>& out) noexcept {
  Ipv6Groups groups;
  std::size_t pos = 0;
  // A leading "::" is handled here because readIpv6Groups expects to start at a group and marks a
  // gap only after one.
  if (text.starts_with("::")) {
    groups.gap = 0;
    pos = 2;
    if (pos == text.size()) {
      out.fill(0);
      return true;
    }
  } else if (text.starts_with(":")) {
    return false;
  }
  std::array<std::uint16_t, 8> full{};
  // `out` is written only after both steps succeed, so a failed parse leaves it untouched.
  if (!readIpv6Groups(text, pos, groups) || !expandIpv6Groups(groups, full)) return false;
  for (int i = 0; i < 8; ++i) {
    // High byte first, which is network byte order: group 0x2001 is stored as 0x20, 0x01.
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return true;
}

bool isUriUnreserved(unsigned char c) noexcept { return isUnreserved(c); }

Result<UriParts> parseAbsoluteUri(std::string_view text) {
  // The first colon must end the scheme: for "/a:b" the text before it is "/a", which is not a
  // valid scheme, so the whole is refused.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) {
    return fail(Error::InvalidUpdateUrl);
  }
  UriParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  HM_TRY(parseAfterScheme(text.substr(colon + 1), parts));
  return parts;
}

Result<UriParts> parseUriReference(std::string_view text) {
  if (schemeEnd(text)) return parseAbsoluteUri(text);
  UriParts parts;
  HM_TRY(parseAfterScheme(text, parts));
  // A relative path must not begin with a segment holding ':' (it would read as a scheme).
  if (!parts.hasAuthority && !parts.path.starts_with("/")) {
    // "1a:b" arrives here because a scheme cannot start with a digit, and is refused; "./1a:b"
    // passes, since its first segment is ".".
    std::string_view first = std::string_view(parts.path).substr(0, parts.path.find('/'));
    if (first.find(':') != std::string_view::npos) return fail(Error::InvalidUpdateUrl);
  }
  return parts;
}

// Joins the parts without checking or escaping them. Presence decides the delimiters: an empty but
// present query still writes '?', and an absent one writes nothing.
std::string composeUri(const UriParts& parts) {
  std::string out;
  if (parts.scheme) {
    out += *parts.scheme;
    out += ':';
  }
  if (parts.hasAuthority) {
    out += "//";
    if (parts.userInfo) {
      out += *parts.userInfo;
      out += '@';
    }
    out += parts.host;
    if (parts.port) {
      out += ':';
      out += *parts.port;
    }
  } else if (parts.path.starts_with("//")) {
    // Written as it stands, such a path would be read back as an authority: "https:" with
    // the path "//evil.example/x" would name the host evil.example. "/." keeps its meaning.
    out += "/.";
  }
  out += parts.path;
  if (parts.query) {
    out += '?';
    out += *parts.query;
  }
  if (parts.fragment) {
    out += '#';
    out += *parts.fragment;
  }
  return out;
}

Result<UriParts> resolveUriReference(const UriParts& base, std::string_view reference) {
  // Without a scheme the base is not absolute, and the result could not be either.
  if (!base.scheme) return fail(Error::InvalidUpdateUrl);
  HM_TRY_ASSIGN(const UriParts ref, parseUriReference(reference));
  UriParts target;
  // A reference with its own scheme takes nothing from the base; only its dot segments are
  // removed.
  if (ref.scheme) {
    target = ref;
    target.path = removeDotSegments(ref.path);
  } else {
    if (ref.hasAuthority) {
      target.hasAuthority = true;
      target.userInfo = ref.userInfo;
      target.host = ref.host;
      target.port = ref.port;
      target.path = removeDotSegments(ref.path);
      target.query = ref.query;
    } else {
      // An empty path means the base document itself: against "/a?x", the reference "#f" keeps
      // "/a?x", while "?y" gives "/a?y". The base path is copied as it is, dot segments included.
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with("/")) {
          target.path = removeDotSegments(ref.path);
        } else {
          // Merging must come before dot removal so that ".." can reach into the base: "/a/b/c"
          // with "../d" merges to "/a/b/../d" and ends as "/a/d".
          target.path = removeDotSegments(mergePaths(base, ref.path));
        }
        target.query = ref.query;
      }
      target.hasAuthority = base.hasAuthority;
      target.userInfo = base.userInfo;
      target.host = base.host;
      target.port = base.port;
    }
    target.scheme = base.scheme;
  }
  // Taken from the reference in every case; a fragment on the base is never inherited.
  target.fragment = ref.fragment;
  return target;
}

}  // namespace hm
