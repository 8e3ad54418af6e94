// The recipe reader: any bytes give a recipe or an error name; an accepted recipe passes
// validation, and its written form reads back to the same written form.

#include <string>

#include "extractor/archive/recipe.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = hm::parseRecipe(hm::fuzz::asText(data, size));
  if (!parsed) return 0;
  HM_FUZZ_CHECK(hm::validateRecipe(parsed->recipe).has_value());
  auto written = hm::recipeJsonText(parsed->recipe);
  HM_FUZZ_CHECK(written.has_value());
  auto again = hm::parseRecipe(*written);
  HM_FUZZ_CHECK(again.has_value());
  auto rewritten = hm::recipeJsonText(again->recipe);
  HM_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
