/*
 * Turns error values into their names and back through one table generated from the same name list
 * as the enum, so that an error's number is also its index in the table.
 */
#include "extractor/foundation/error.h"

#include <array>

namespace hm {
namespace {

constexpr std::array kErrorNames = {
#define HM_ERROR(name) std::string_view(#name),
#include "extractor/foundation/error_names.def"
#undef HM_ERROR
};

}  // namespace

std::string_view errorName(Error error) noexcept {
  auto index = static_cast<std::size_t>(error);
  // A value outside the list yields a fixed text instead of reading past the table.
  return index < kErrorNames.size() ? kErrorNames[index] : std::string_view("Unexpected");
}

bool errorFromName(std::string_view name, Error& out) noexcept {
  for (std::size_t i = 0; i < kErrorNames.size(); ++i) {
    if (kErrorNames[i] == name) {
      out = static_cast<Error>(i);
      return true;
    }
  }
  return false;
}

}  // namespace hm
