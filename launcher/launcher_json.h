#pragma once
// The one way the launcher parses JSON. The JSON library takes a NUL byte for the end of
// its input and skips a leading byte-order mark; the extractor refuses both, and the two
// programs must agree about every file they both read.

#include <nlohmann/json.hpp>

#include <string_view>

namespace hm::launcher {

// False for text that holds a NUL byte anywhere or starts with a UTF-8 byte-order mark.
bool isAcceptedJsonText(std::string_view bytes) noexcept;

// The parsed document, or a discarded value (`is_discarded()`) for malformed text and for
// text `isAcceptedJsonText` refuses. Never throws a parse error.
nlohmann::json parseLauncherJson(std::string_view bytes);

}  // namespace hm::launcher
