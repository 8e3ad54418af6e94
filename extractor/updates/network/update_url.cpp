#include "extractor/updates/network/update_url.h"

#include <array>
#include <new>

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/uri_parser.h"
#include "extractor/foundation/version_metadata.h"

namespace hm {
namespace {

constexpr std::size_t kMaxResolvedRedirectBytes = 24576;

bool isAlpha(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
  if (!isAlpha(first) && !isAsciiDigit(first)) return false;
  if (id.size() >= 2 && id.find("..") != std::string_view::npos) return false;
  if (id.back() == ' ' || id.back() == '.') return false;
  for (unsigned char c : id) {
    if (!isAlpha(c) && !isAsciiDigit(c) && c != '_' && c != '.' && c != '+' && c != '-' && c != ' ') {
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
    HM_TRY_ASSIGN(auto port, parsePort(parts->port));
    if (port && *port == 0) return fail(Error::InvalidUpdateUrl);
    if (!parts->hasAuthority || parts->host.empty() ||
        parts->host.find('%') != std::string::npos) {
      return fail(Error::InvalidUpdateUrl);
    }

    ParsedUpdateUrl url;
    url.scheme = *parts->scheme;
    url.host = parts->host;
    url.port = port;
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
    HM_TRY_ASSIGN(auto service, parseAbsoluteUri(serviceUrl));
    HM_TRY_ASSIGN(auto download, parseAbsoluteUri(downloadBase));
    if (service.query || download.query) return fail(Error::InvalidUpdateUrl);

    std::string servicePath = withBaseUrl ? service.path : trimTrailingSlashes(service.path);
    if (withBaseUrl ? !(servicePath.empty() || servicePath == "/")
                    : !(servicePath.empty() || servicePath == "/v1/hollowmere")) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    auto servicePort = parsePort(service.port);
    auto downloadPort = parsePort(download.port);
    if (!servicePort) return fail(servicePort.error());
    if (!downloadPort) return fail(downloadPort.error());
    if (withBaseUrl && *service.scheme == "https" && *servicePort && **servicePort != 443) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    if (!equalsIgnoringAsciiCase(*service.scheme, *download.scheme) ||
        !equalsIgnoringAsciiCase(service.host, download.host) ||
        effectivePortOf(service, *servicePort) != effectivePortOf(download, *downloadPort)) {
      return fail(Error::InvalidManagedUpdateIdentity);
    }
    if (withBaseUrl) {
      if (!(download.path.empty() || download.path == "/")) {
        return fail(Error::InvalidManagedUpdateIdentity);
      }
    } else {
      HM_TRY_ASSIGN(auto expected, managedUpdatesPath(encodedAppId));
      if (trimTrailingSlashes(download.path) != expected) {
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
    if (isUriUnreserved(c)) {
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

bool isInstallationId(std::string_view text) noexcept { return isLowerHex(text, 32); }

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
