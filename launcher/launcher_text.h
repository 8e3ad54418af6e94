#pragma once
// UTF-8 (WTF-8 for lone surrogates) <-> UTF-16 for the launcher. Paths and texts are kept
// as UTF-8 byte strings and turned into UTF-16 only at a Windows call.

#include <string>
#include <string_view>

#include "launcher/launcher_error.h"

namespace hm::launcher {

// Malformed input gives `InvalidWtf8`; encoded surrogates become lone UTF-16 surrogates so
// that every Windows path survives the round trip.
LResult<std::wstring> toWide(std::string_view text);

// Lone surrogates are kept as their three-byte encodings.
std::string fromWide(std::wstring_view wide);

}  // namespace hm::launcher
