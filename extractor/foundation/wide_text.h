#pragma once
// Conversions between the UTF-8 (WTF-8 for unpaired surrogates) byte strings the system
// keeps its texts and paths in, and the UTF-16 strings Windows calls take.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// UTF-8 to UTF-16. Encoded surrogates (WTF-8) become lone surrogates, so every Windows
// path survives a round trip. Malformed input is `InvalidWtf8`.
Result<std::wstring> toWide(std::string_view utf8);

// UTF-16 to WTF-8: lone surrogates are kept as their 3-byte encodings.
std::string fromWide(std::wstring_view wide);

}  // namespace hm
