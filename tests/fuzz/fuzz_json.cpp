// The strict JSON layer: any bytes give a document or an error name, never a crash, and
// an accepted document is one the JSON library reads too, holding nothing after it.

#include <nlohmann/json.hpp>

#include "extractor/foundation/json_reader.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = hm::fuzz::asText(data, size);
  auto document = hm::JsonDocument::parse(text, 1 << 20, hm::Error::StreamTooLong);
  if (!document) return 0;
  HM_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  HM_FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
  HM_FUZZ_CHECK(nlohmann::json::accept(text.begin(), text.end()));
  return 0;
}
