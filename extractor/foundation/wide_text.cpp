/*
 * Adapts the common text conversions to this system's types, reporting text that cannot be widened
 * as `InvalidWtf8`.
 */
#include "extractor/foundation/wide_text.h"

#include "common/wide_text.h"

namespace hm {

Result<std::wstring> toWide(std::string_view utf8) {
  auto wide = common::utf8ToWide(utf8);
  if (!wide) return fail(Error::InvalidWtf8);
  return std::move(*wide);
}

std::string fromWide(std::wstring_view wide) { return common::wideToUtf8(wide); }

}  // namespace hm
