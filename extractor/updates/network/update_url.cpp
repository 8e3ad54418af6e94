#include "extractor/updates/network/update_url.h"

#include <array>
#include <new>

#include "extractor/foundation/version_metadata.h"

namespace hm {
namespace {

constexpr std::size_t kMaxResolvedRedirectBytes = 24576;

bool isAlpha(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hexValue(unsigned char c) noexcept {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(unsigned char c) noexcept {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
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

unsigned char lowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Checks that `text` consists of allowed bytes and well-formed percent escapes.
template <class Allowed>
bool validComponent(std::string_view text, Allowed allowed) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHex(static_cast<unsigned char>(text[i + 1])) ||
          !isHex(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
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
bool validQuery(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isPchar(c) || c == '/' || c == '?'; });
}
bool validUserInfo(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}
bool validRegName(std::string_view text) noexcept {
  return validComponent(text, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); });
}

bool validScheme(std::string_view text) noexcept {
  if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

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
    while (pos < text.size() && isDigit(static_cast<unsigned char>(text[pos])) && pos - begin < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - begin;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && text[begin] == '0') return false;
    if (pos < text.size() && isDigit(static_cast<unsigned char>(text[pos]))) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16>& out) noexcept {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index in groups where "::" stands
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == text.size()) {
      out.fill(0);
      return true;
    }
  } else if (text.starts_with(":")) {
    return false;
  }
  while (pos < text.size()) {
    if (count == 8) return false;
    // A trailing dotted quad stands for the last two groups.
    std::size_t next = text.find(':', pos);
    std::string_view piece = text.substr(pos, next == std::string_view::npos ? text.npos : next - pos);
    if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::array<std::uint8_t, 4> v4{};
      if (count > 6 || !parseIpv4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      pos = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned value = 0;
    for (unsigned char c : piece) {
      if (!isHex(c)) return false;
      value = value * 16 + hexValue(c);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    pos += piece.size();
    if (pos == text.size()) break;
    // pos is at ':'
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      if (gap >= 0) return false;
      gap = count;
      pos += 2;
      if (pos == text.size()) break;
    } else {
      ++pos;
      if (pos == text.size()) return false;  // trailing single ':'
    }
  }
  std::array<std::uint16_t, 8> full{};
  if (gap >= 0) {
    if (count > 7) return false;
    int tail = count - gap;
    for (int i = 0; i < gap; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  } else {
    if (count != 8) return false;
    full = groups;
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return true;
}

bool validIpFuture(std::string_view text) noexcept {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t pos = 1;
  while (pos < text.size() && isHex(static_cast<unsigned char>(text[pos]))) ++pos;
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
    std::array<std::uint8_t, 16> v6{};
    return parseIpv6(inner, v6) || validIpFuture(inner);
  }
  return validRegName(host);
}

Status parseAuthority(std::string_view authority, UriParts& parts) {
  std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (!validUserInfo(user)) return fail(Error::InvalidUpdateUrl);
    parts.userInfo = std::string(user);
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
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
    if (rest[0] != ':') return fail(Error::InvalidUpdateUrl);
    std::string_view digits = rest.substr(1);
    for (unsigned char c : digits) {
      if (!isDigit(c)) return fail(Error::InvalidUpdateUrl);
    }
    parts.port = std::string(digits);
  }
  if (!validHost(host)) return fail(Error::InvalidUpdateUrl);
  parts.host = std::string(host);
  return {};
}

// hier-part or relative-part, then query and fragment, after the scheme (if any).
Status parseAfterScheme(std::string_view rest, UriParts& parts) {
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!validQuery(fragment)) return fail(Error::InvalidUpdateUrl);
    parts.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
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
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!validPath(rest)) return fail(Error::InvalidUpdateUrl);
  parts.path = std::string(rest);
  return {};
}

// The scheme of a reference: text before the first ':' that comes before any '/', '?'
// or '#', when it is a valid scheme.
std::optional<std::size_t> schemeEnd(std::string_view text) noexcept {
  std::size_t stop = text.find_first_of(":/?#");
  if (stop == std::string_view::npos || text[stop] != ':') return std::nullopt;
  if (!validScheme(text.substr(0, stop))) return std::nullopt;
  return stop;
}

std::string removeDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      if (input == "/..") {
        input = "/";
      } else {
        input.remove_prefix(3);
      }
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      std::size_t start = input.starts_with("/") ? 1 : 0;
      std::size_t next = input.find('/', start);
      std::size_t take = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, take));
      input.remove_prefix(take);
    }
  }
  return output;
}

std::string mergePaths(const UriParts& base, std::string_view referencePath) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(referencePath);
  std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(referencePath);
  return base.path.substr(0, last + 1) + std::string(referencePath);
}

bool hasForbiddenUrlByte(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

Result<std::optional<std::uint16_t>> parsePort(const std::optional<std::string>& digits) {
  if (!digits || digits->empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (unsigned char c : *digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) return fail(Error::InvalidUpdateUrl);
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

std::string trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool validManagedAppId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 240) return false;
  unsigned char first = static_cast<unsigned char>(id.front());
  if (!isAlpha(first) && !isDigit(first)) return false;
  if (id.size() >= 2 && id.find("..") != std::string_view::npos) return false;
  if (id.back() == ' ' || id.back() == '.') return false;
  for (unsigned char c : id) {
    if (!isAlpha(c) && !isDigit(c) && c != '_' && c != '.' && c != '+' && c != '-' && c != ' ') {
      return false;
    }
  }
  return true;
}

std::uint16_t effectivePortOf(const UriParts& parts, std::optional<std::uint16_t> port) noexcept {
  if (port) return *port;
  return equalsIgnoringAsciiCase(parts.scheme.value_or(""), "https") ? 443 : 80;
}

UriParts partsOf(const ParsedUpdateUrl& url) {
  UriParts parts;
  parts.scheme = url.scheme;
  parts.hasAuthority = true;
  parts.host = url.host;
  if (url.port) parts.port = std::to_string(*url.port);
  parts.path = url.path;
  parts.query = url.query;
  return parts;
}

}  // namespace

Result<UriParts> parseAbsoluteUri(std::string_view text) {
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
    std::string_view first = std::string_view(parts.path).substr(0, parts.path.find('/'));
    if (first.find(':') != std::string_view::npos) return fail(Error::InvalidUpdateUrl);
  }
  return parts;
}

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
  if (!base.scheme) return fail(Error::InvalidUpdateUrl);
  auto parsed = parseUriReference(reference);
  if (!parsed) return fail(parsed.error());
  const UriParts& ref = *parsed;
  UriParts target;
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
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with("/")) {
          target.path = removeDotSegments(ref.path);
        } else {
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
  target.fragment = ref.fragment;
  return target;
}

std::string ParsedUpdateUrl::connectHost() const {
  if (hostKind == UpdateUrlHostKind::Ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::string ParsedUpdateUrl::requestTarget() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string ParsedUpdateUrl::text() const { return composeUri(partsOf(*this)); }

Result<ParsedUpdateUrl> validateUpdateUrl(std::string_view text) {
  try {
    if (text.empty() || text.size() > kMaxUpdateUrlBytes) return fail(Error::InvalidUpdateUrl);
    if (hasForbiddenUrlByte(text)) return fail(Error::InvalidUpdateUrl);
    auto parts = parseAbsoluteUri(text);
    if (!parts) return fail(Error::InvalidUpdateUrl);
    if (parts->userInfo || parts->fragment) return fail(Error::InvalidUpdateUrl);
    auto port = parsePort(parts->port);
    if (!port) return fail(port.error());
    if (*port && **port == 0) return fail(Error::InvalidUpdateUrl);
    if (!parts->hasAuthority || parts->host.empty() ||
        parts->host.find('%') != std::string::npos) {
      return fail(Error::InvalidUpdateUrl);
    }

    ParsedUpdateUrl url;
    url.scheme = *parts->scheme;
    url.host = parts->host;
    url.port = *port;
    url.path = parts->path;
    url.query = parts->query;
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    bool loopback = false;
    if (url.host.starts_with("[")) {
      std::string_view inner = std::string_view(url.host).substr(1, url.host.size() - 2);
      if (parseIpv6(inner, v6)) {
        url.hostKind = UpdateUrlHostKind::Ipv6;
        std::array<std::uint8_t, 16> one{};
        one[15] = 1;
        loopback = v6 == one;
      } else {
        url.hostKind = UpdateUrlHostKind::IpFuture;
      }
    } else if (parseIpv4(url.host, v4)) {
      url.hostKind = UpdateUrlHostKind::Ipv4;
      loopback = v4[0] == 127;
    } else {
      url.hostKind = UpdateUrlHostKind::Name;
      loopback = equalsIgnoringAsciiCase(url.host, "localhost");
    }

    if (url.scheme == "https") return url;
    if (url.scheme != "http" || !loopback) return fail(Error::InsecureUpdateUrl);
    if (url.hostKind == UpdateUrlHostKind::Name) {
      url.host = "127.0.0.1";
      url.hostKind = UpdateUrlHostKind::Ipv4;
    }
    return url;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status checkManagedUpdateUrl(const std::optional<ManagedUpdateTarget>& managed,
                             std::string_view downloadBase) {
  try {
    if (!managed) return fail(Error::InvalidManagedUpdateIdentity);
    if (!validManagedAppId(managed->appId)) return fail(Error::InvalidManagedUpdateIdentity);
    std::string encodedAppId = percentEncode(managed->appId);
    bool withBaseUrl = managed->baseUrl.has_value();
    std::string_view serviceUrl = withBaseUrl ? *managed->baseUrl : managed->apiUrl;

    HM_TRY(validateUpdateUrl(serviceUrl));
    HM_TRY(validateUpdateUrl(downloadBase));
    auto service = parseAbsoluteUri(serviceUrl);
    if (!service) return fail(service.error());
    auto download = parseAbsoluteUri(downloadBase);
    if (!download) return fail(download.error());
    if (service->query || download->query) return fail(Error::InvalidUpdateUrl);

    std::string servicePath = withBaseUrl ? service->path : trimTrailingSlashes(service->path);
    if (withBaseUrl ? !(servicePath.empty() || servicePath == "/")
                    : !(servicePath.empty() || servicePath == "/v1/hollowmere")) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    auto servicePort = parsePort(service->port);
    auto downloadPort = parsePort(download->port);
    if (!servicePort) return fail(servicePort.error());
    if (!downloadPort) return fail(downloadPort.error());
    if (withBaseUrl && *service->scheme == "https" && *servicePort && **servicePort != 443) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    if (!equalsIgnoringAsciiCase(*service->scheme, *download->scheme) ||
        !equalsIgnoringAsciiCase(service->host, download->host) ||
        effectivePortOf(*service, *servicePort) != effectivePortOf(*download, *downloadPort)) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    if (withBaseUrl) {
      if (!(download->path.empty() || download->path == "/")) {
        return fail(Error::InvalidManagedUpdateIdentity);
      }
    } else {
      auto expected = managedUpdatesPath(encodedAppId);
      if (!expected) return fail(expected.error());
      if (trimTrailingSlashes(download->path) != *expected) {
        return fail(Error::InvalidManagedUpdateIdentity);
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status checkManagedUpdateUrl(const VersionMetadata& installed, std::string_view downloadBase) {
  std::optional<ManagedUpdateTarget> managed;
  if (installed.managed) {
    const ManagedUpdateMetadata& m = *installed.managed;
    managed = ManagedUpdateTarget{m.appId, m.apiUrl,
                                  m.baseUrl ? std::optional<std::string_view>(*m.baseUrl) : std::nullopt};
  }
  return checkManagedUpdateUrl(managed, downloadBase);
}

std::string percentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> buildArtifactUrl(std::string_view base, std::string_view artifactName,
                                     std::string_view cacheToken) {
  try {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += '/';
    out += percentEncode(artifactName);
    out += "?cache=";
    out += cacheToken;
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

bool isInstallationId(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (unsigned char c : text) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

Result<std::string> managedUpdatesPath(std::string_view encodedAppId) {
  try {
    std::string out = "/v1/hollowmere/apps/";
    out += encodedAppId;
    out += "/updates";
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> artifactNamePrefix(std::string_view channel, std::string_view platform,
                                       std::string_view arch) {
  try {
    std::string out;
    out.reserve(channel.size() + platform.size() + arch.size() + 3);
    out.append(channel).append("-").append(platform).append("-").append(arch).append("-");
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status followUpdateRedirect(RedirectState& state, const std::optional<std::string>& location) {
  try {
    if (state.redirects >= kMaxUpdateRedirects) return fail(Error::TooManyUpdateRedirects);
    if (!location) return fail(Error::UpdateRedirectLocationMissing);
    if (location->empty() || location->size() > kMaxUpdateUrlBytes ||
        hasForbiddenUrlByte(*location)) {
      return fail(Error::InvalidUpdateRedirect);
    }
    auto resolved = resolveUriReference(partsOf(state.current), *location);
    if (!resolved) return fail(Error::InvalidUpdateRedirect);
    std::string text = composeUri(*resolved);
    if (text.size() > kMaxResolvedRedirectBytes) return fail(Error::InvalidUpdateRedirect);
    auto next = validateUpdateUrl(text);
    // Leaving https is named as a downgrade even when the target would be refused as
    // insecure anyway (http to a host that is not loopback, another scheme).
    if (!next && next.error() == Error::InsecureUpdateUrl && state.current.isHttps()) {
      return fail(Error::UpdateRedirectDowngrade);
    }
    if (!next) return fail(next.error());
    if (state.current.isHttps() && !next->isHttps()) return fail(Error::UpdateRedirectDowngrade);
    if (!next->isHttps() && (!equalsIgnoringAsciiCase(next->host, state.current.host) ||
                             next->effectivePort() != state.current.effectivePort())) {
      return fail(Error::UnsafeUpdateRedirect);
    }
    bool sameOrigin = next->scheme == state.current.scheme &&
                      equalsIgnoringAsciiCase(next->host, state.current.host) &&
                      next->effectivePort() == state.current.effectivePort();
    state.installationIdAllowed = state.installationIdAllowed && sameOrigin;
    state.current = std::move(*next);
    ++state.redirects;
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
