// The name and path rules, with the properties their callers rely on: an accepted archive
// path never leaves the archive root, resolution is idempotent and never changes whether
// a path is absolute, and an accepted link target stays below the root.

#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = hm::fuzz::asText(data, size);
  std::string_view first = hm::fuzz::takePart(input, 8192);
  std::string_view second = input;

  if (hm::validateArchivePath(first)) {
    HM_FUZZ_CHECK(hm::isValidUtf8(first));
    HM_FUZZ_CHECK(!first.starts_with('/') && first.find('\\') == std::string_view::npos);
    std::string_view rest = first;
    while (!rest.empty()) {
      std::size_t cut = rest.find('/');
      std::string_view component = rest.substr(0, cut);
      HM_FUZZ_CHECK(!component.empty() && component != "." && component != "..");
      HM_FUZZ_CHECK(component.find(':') == std::string_view::npos);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
  }
  if (hm::isValidNameComponent(first)) {
    HM_FUZZ_CHECK(first.find_first_of("/\\") == std::string_view::npos);
    HM_FUZZ_CHECK(first != "." && first != "..");
  }
  if (!first.empty() && hm::validateLinkTarget(first, second)) {
    HM_FUZZ_CHECK(!second.starts_with('/'));
  }

  auto resolved = hm::resolvePathLexically(first);
  if (resolved) {
    auto again = hm::resolvePathLexically(*resolved);
    HM_FUZZ_CHECK(again && *again == *resolved);
    HM_FUZZ_CHECK(hm::isAbsolutePath(*resolved) == hm::isAbsolutePath(first));
  }
  auto joined = hm::resolvePathLexically({first, second});
  (void)joined;
  (void)hm::pathParent(first);
  (void)hm::pathLeaf(first);
  (void)hm::isCanonicalAbsolutePath(first);
  (void)hm::pathsEqualResolved(first, second);
  return 0;
}
