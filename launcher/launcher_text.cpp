/*
 * Delegates both conversions to the shared helpers, turning a failed decode into a launcher error
 * instead of throwing.
 */
#include "launcher/launcher_text.h"

#include "common/wide_text.h"

namespace hm::launcher {

LResult<std::wstring> toWide(std::string_view text) {
  auto wide = common::utf8ToWide(text);
  if (!wide) return lfail(LauncherError::InvalidWtf8);
  return std::move(*wide);
}

std::string fromWide(std::wstring_view wide) { return common::wideToUtf8(wide); }

}  // namespace hm::launcher
