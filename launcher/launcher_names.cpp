/*
 * Checks names byte by byte, the install-root rule building on the path-segment rule.
 */
#include "launcher/launcher_names.h"

namespace hm::launcher {

bool isValidPathSegment(std::string_view text) noexcept {
  if (text.empty() || text.size() > 256) return false;
  if (text == "." || text == "..") return false;
  // The unsigned type keeps UTF-8 bytes from 0x80 up out of the control range; as negative chars
  // they would be refused.
  for (unsigned char c : text) {
    if (c <= 0x1F || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool isValidInstallRootName(std::string_view text) noexcept {
  if (!isValidPathSegment(text)) return false;
  // `back()` is valid because the segment check has refused empty text. Windows drops a trailing
  // dot or space, so "app." would name "app".
  if (text.back() == ' ' || text.back() == '.') return false;
  return text.find_first_of("\"%*:<>?|") == std::string_view::npos;
}

bool isKnownChannel(std::string_view text) noexcept {
  return text == "stable" || text == "canary" || text == "dev";
}

}  // namespace hm::launcher
