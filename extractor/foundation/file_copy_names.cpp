// The names of the temporary copies `copyFileReplacing` makes beside its destination.

#include "extractor/foundation/file_copy.h"

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// Takes one or more decimal digits from the front of `text`.
bool takeDigits(std::string_view& text) noexcept {
  std::size_t count = 0;
  while (count < text.size() && isAsciiDigit(text[count])) ++count;
  text.remove_prefix(count);
  return count > 0;
}

}  // namespace

bool isCopyTemporaryName(std::string_view name, std::string_view destinationName) noexcept {
  constexpr std::string_view kInfix = ".tmp-";
  if (destinationName.empty() || !name.starts_with(destinationName)) return false;
  std::string_view rest = name.substr(destinationName.size());
  if (!rest.starts_with(kInfix)) return false;
  rest.remove_prefix(kInfix.size());
  if (!takeDigits(rest) || !rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  if (rest.starts_with('-')) rest.remove_prefix(1);
  return takeDigits(rest) && rest.empty();
}

}  // namespace hm
