#pragma once
// The small byte rules that every name, path and text taken from outside input must pass
// before it is used to build a path, a registry key or a file name. Each rule is a pure
// function of its bytes: no file system, no allocation, no locale. "Ignoring ASCII case"
// folds only A-Z to a-z; every other byte, 0x80 and above included, must be equal.

#include <cstddef>
#include <optional>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// The one strict UTF-8 validator of the system (the Unicode standard's definition): no
// overlong forms, no encoded surrogates (U+D800-U+DFFF), nothing above U+10FFFF, no
// truncated sequence, no stray continuation byte. The empty text is valid.
bool isValidUtf8(std::string_view bytes) noexcept;

// 'A'-'Z' folded to 'a'-'z'; every other byte unchanged.
constexpr char foldAsciiCase(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// '0'-'9'.
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value (0-15) of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexDigitValue(char c) noexcept {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal digit of either case.
constexpr bool isHexDigit(char c) noexcept { return hexDigitValue(c) >= 0; }

// '0'-'9' or 'a'-'f', as digests, nonces and transaction ids are written.
constexpr bool isLowerHexDigit(char c) noexcept { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// Same length and equal bytes once A-Z are folded.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// One folder or file name: not empty, not "." or "..", does not end in a space or '.',
// no byte 0x00-0x1F and none of  " % * / : < > ? \ |. Allowed: 0x7F, every byte of 0x80
// and above (no UTF-8 check), any length, reserved device names.
bool isValidNameComponent(std::string_view name) noexcept;

// An application or display name: 1 to 240 bytes, no byte below 0x20 and no 0x7F.
bool isValidAppName(std::string_view name) noexcept;

// Exactly "stable", "canary" or "dev" (case-sensitive).
bool isKnownChannel(std::string_view channel) noexcept;

// A relative archive path: 1 to 4096 bytes of valid UTF-8, '/'-separated components, each
// non-empty, not "." or "..", without bytes 0x00-0x1F, '\' or 0x7F, not ending in a space
// or '.', without any of  " * : < > ? |  and whose stem (bytes before the first '.') is not
// a reserved device name (CON PRN AUX NUL, COM1-9, LPT1-9, ASCII case ignored).
// Any violation: `InvalidArchivePath`.
Status validateArchivePath(std::string_view path) noexcept;

// The target of a symbolic link stored at archive path `entryPath`: 1 to 4096 bytes of
// valid UTF-8, not beginning with '/', whose components ("." skipped, ".." climbing one
// folder, everything else a valid archive path on its own) never climb above the archive
// root. Any violation: `InvalidLinkTarget`.
Status validateLinkTarget(std::string_view entryPath, std::string_view target) noexcept;

// A short text such as a version: 1 to 256 bytes of valid UTF-8 without bytes below 0x20
// and without 0x7F.
bool isPrintableText(std::string_view text) noexcept;

// A build hash as the update service names builds: 1 to 13 of [0-9a-z].
bool isBuildHash(std::string_view text) noexcept;

// Exactly 32 hexadecimal digits (0-9, a-f, A-F).
bool isHex32(std::string_view text) noexcept;

// Exactly `length` lowercase hexadecimal digits (0-9, a-f), as digests and transaction ids
// are written.
bool isLowerHex(std::string_view text, std::size_t length) noexcept;

// Whether the leaf (last component, '\' and '/' both separating, trailing separators
// ignored) of install root `root` names this install: equal to `channel` ignoring ASCII
// case, or else equal ignoring ASCII case to `installRootName` when given (`appName`
// otherwise), which must itself be a valid name component.
bool installRootLeafMatches(std::string_view root, std::string_view channel,
                            std::string_view appName,
                            std::optional<std::string_view> installRootName) noexcept;

}  // namespace hm
