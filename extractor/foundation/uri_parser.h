#pragma once
// The generic URI syntax, strictly: absolute URIs and relative references parsed into their
// parts, written back out, and references resolved against a base with dot-segment
// removal. Every failure is `InvalidUpdateUrl`, since update addresses are what this
// parser reads. Pure text work.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// The generic parts of a URI (or, for references, of a relative reference) as written.
// Components that are absent are empty optionals; an empty path is an empty string.
struct UriParts {
  std::optional<std::string> scheme;
  bool hasAuthority = false;
  std::optional<std::string> userInfo;  // everything before '@' (user and password)
  std::string host;                     // as written; an IP literal keeps its brackets
  std::optional<std::string> port;      // digits as written; empty text when "host:" only
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URI (scheme required) by the generic syntax. Malformed text, a byte
// outside the URI alphabet and a bad percent escape are `InvalidUpdateUrl`.
Result<UriParts> parseAbsoluteUri(std::string_view text);

// Parses a URI reference: an absolute URI or a relative reference.
Result<UriParts> parseUriReference(std::string_view text);

// Writes parts back out as URI text (component recomposition of the generic syntax).
std::string composeUri(const UriParts& parts);

// Resolves `reference` against the absolute `base` (reference resolution with dot-segment
// removal). Malformed input is `InvalidUpdateUrl`.
Result<UriParts> resolveUriReference(const UriParts& base, std::string_view reference);

// A dotted-quad IPv4 literal (four decimal octets without leading zeros) into `out`.
bool parseIpv4(std::string_view text, std::array<std::uint8_t, 4>& out) noexcept;

// An IPv6 literal without its brackets (groups, one "::", a trailing dotted quad) into `out`.
bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16>& out) noexcept;

// An unreserved byte of the URI alphabet: A-Z a-z 0-9 - . _ ~.
bool isUriUnreserved(unsigned char c) noexcept;

}  // namespace hm
