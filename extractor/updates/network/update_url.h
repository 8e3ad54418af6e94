#pragma once
// Rules for the addresses that update preparation downloads from. Every address comes from
// documents other programs wrote (the bundle's base address, a managed application's
// download base, every redirect target a server answers with), so each one is parsed by our
// own strict generic-URI parser (uri_parser.h) before it is used. Pure text work: no
// network, no disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/uri_parser.h"

namespace hm {

struct VersionMetadata;

inline constexpr std::size_t kMaxUpdateUrlBytes = 8192;

enum class UpdateUrlHostKind : std::uint8_t { Name, Ipv4, Ipv6, IpFuture };

// A URL that passed `validateUpdateUrl`. User, password and fragment are never present.
struct ParsedUpdateUrl {
  std::string scheme;                  // "https" or "http"
  std::string host;                    // "localhost" over http becomes "127.0.0.1"
  UpdateUrlHostKind hostKind = UpdateUrlHostKind::Name;
  std::optional<std::uint16_t> port;   // never 0
  std::string path;                    // may be empty
  std::optional<std::string> query;

  bool isHttps() const noexcept { return scheme == "https"; }
  // The explicit port, else 443 for https and 80 for http.
  std::uint16_t effectivePort() const noexcept { return port ? *port : (isHttps() ? 443 : 80); }
  // The host as a server name for a connection (an IPv6 literal without its brackets).
  std::string connectHost() const;
  // Path and query as sent in the request line ("/" when the path is empty).
  std::string requestTarget() const;
  // The URL written out again (scheme, host, port, path, query).
  std::string text() const;
};

// Decides whether `text` may be used as an update address: 1 to 8,192 bytes, no control
// byte, blank, backslash or DEL, a well-formed URI without user information, fragment or
// port 0, with a non-empty host free of '%'; https to any host, http only to a loopback
// host (localhost in any case, a dotted-quad IPv4 literal starting with 127, or [::1]).
// Errors: `InvalidUpdateUrl`, `InsecureUpdateUrl`.
Result<ParsedUpdateUrl> validateUpdateUrl(std::string_view text);

// The managed part of a bundle's version metadata, as far as the address check needs it.
struct ManagedUpdateTarget {
  std::string_view appId;
  std::string_view apiUrl;
  std::optional<std::string_view> baseUrl;
};

// Ties a managed application's download base `downloadBase` to the update service named
// in its bundle: either the root of its own `baseUrl` host, or the managed updates path
// on the same scheme, host and effective port as its `apiUrl`. `managed` absent is
// `InvalidManagedUpdateIdentity`. Errors: `InvalidManagedUpdateIdentity`,
// `InvalidUpdateUrl`, `InsecureUpdateUrl`, `OutOfMemory`.
Status checkManagedUpdateUrl(const std::optional<ManagedUpdateTarget>& managed,
                             std::string_view downloadBase);

// The same check on an installed bundle's version metadata.
Status checkManagedUpdateUrl(const VersionMetadata& installed, std::string_view downloadBase);

// Unreserved bytes (A-Z a-z 0-9 - _ . ~) stay; every other byte becomes %XX (upper hex).
std::string percentEncode(std::string_view bytes);

// The base without its trailing '/', then '/', the percent-encoded name, "?cache=" and the
// token unchanged.
Result<std::string> buildArtifactUrl(std::string_view base, std::string_view artifactName,
                                     std::string_view cacheToken);

// Exactly 32 bytes of 0-9 and a-f.
bool isInstallationId(std::string_view text) noexcept;

// "/v1/hollowmere/apps/" + encodedAppId + "/updates".
Result<std::string> managedUpdatesPath(std::string_view encodedAppId);

// "<channel>-<platform>-<arch>-".
Result<std::string> artifactNamePrefix(std::string_view channel, std::string_view platform,
                                       std::string_view arch);

// Redirect handling, kept here as pure rules so that it can be checked without a server.
inline constexpr unsigned kMaxUpdateRedirects = 5;

struct RedirectState {
  ParsedUpdateUrl current;
  unsigned redirects = 0;
  bool installationIdAllowed = false;
};

// Applies one redirect response (a status of 301, 302, 303, 307 or 308) to `state`:
// counts it, checks and resolves `location` (absent: no location header), and moves the
// state to the new URL. Errors: `TooManyUpdateRedirects`, `UpdateRedirectLocationMissing`,
// `InvalidUpdateRedirect`, `InvalidUpdateUrl`, `InsecureUpdateUrl`,
// `UpdateRedirectDowngrade`, `UnsafeUpdateRedirect`. On failure the state is unchanged.
Status followUpdateRedirect(RedirectState& state, const std::optional<std::string>& location);

}  // namespace hm
