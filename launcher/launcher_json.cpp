/*
 * Screens text before the JSON library sees it, so refused and malformed input both come back as a
 * discarded value.
 */
#include "launcher/launcher_json.h"

namespace hm::launcher {

bool isAcceptedJsonText(std::string_view bytes) noexcept {
  return !bytes.starts_with("\xEF\xBB\xBF") && bytes.find('\0') == std::string_view::npos;
}

nlohmann::json parseLauncherJson(std::string_view bytes) {
  if (!isAcceptedJsonText(bytes)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The final false makes the parser return a discarded value instead of throwing.
  return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

}  // namespace hm::launcher
