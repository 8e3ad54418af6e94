#pragma once
// UTF-8 (WTF-8 for lone surrogates) <-> UTF-16, shared by the launcher and the extractor.
// Texts and paths are kept as UTF-8 byte strings and turned into UTF-16 only at a Windows
// call. Each program maps a malformed input to its own error name.

#include <optional>
#include <string>
#include <string_view>

namespace hm::common {

// Encoded surrogates become lone UTF-16 surrogates so that every Windows path survives a
// round trip. Malformed input (overlong forms, stray continuation bytes, cut sequences,
// code points above U+10FFFF) gives no value.
std::optional<std::wstring> utf8ToWide(std::string_view utf8);

// Lone surrogates are kept as their three-byte encodings.
std::string wideToUtf8(std::wstring_view wide);

}  // namespace hm::common
