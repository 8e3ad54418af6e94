#pragma once
// The launcher's name rules, byte-exact.

#include <string_view>

namespace hm::launcher {

// 1 to 256 bytes; not "." or ".."; no byte 0x00-0x1F, 0x7F, '/' or '\'. Bytes from 0x80
// up are allowed.
bool isValidPathSegment(std::string_view text) noexcept;

// A path segment that does not end in ' ' or '.' and holds none of " % * : < > ? |.
bool isValidInstallRootName(std::string_view text) noexcept;

// Exactly "stable", "canary" or "dev".
bool isKnownChannel(std::string_view text) noexcept;

}  // namespace hm::launcher
