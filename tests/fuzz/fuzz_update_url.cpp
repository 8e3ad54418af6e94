// Update addresses and redirect following. Input: a two-byte length and an address, then
// a redirect location. A validated address written out validates to itself; a resolved
// reference written out reads back as the same authority, path and query; a followed
// redirect lands on an address that validates to itself, and the installation id never
// survives a change of host.

#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/uri_parser.h"
#include "extractor/updates/network/update_url.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void checkWrittenFormMeansTheSame(const hm::UriParts& parts) {
  std::string text = hm::composeUri(parts);
  auto back = parts.scheme ? hm::parseAbsoluteUri(text) : hm::parseUriReference(text);
  HM_FUZZ_CHECK(back.has_value());
  HM_FUZZ_CHECK(back->scheme == parts.scheme);
  HM_FUZZ_CHECK(back->hasAuthority == parts.hasAuthority);
  HM_FUZZ_CHECK(back->host == parts.host);
  HM_FUZZ_CHECK(back->port == parts.port);
  HM_FUZZ_CHECK(back->userInfo == parts.userInfo);
  // A path that would read back as an authority is written with "/." in front.
  HM_FUZZ_CHECK(back->path == parts.path || back->path == "/." + parts.path);
  HM_FUZZ_CHECK(back->query == parts.query);
  HM_FUZZ_CHECK(back->fragment == parts.fragment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = hm::fuzz::asText(data, size);
  std::string_view address = hm::fuzz::takePart(input, 9000);
  std::string location(input);

  if (auto url = hm::validateUpdateUrl(address)) {
    auto again = hm::validateUpdateUrl(url->text());
    HM_FUZZ_CHECK(again.has_value());
    HM_FUZZ_CHECK(again->text() == url->text());
    HM_FUZZ_CHECK(again->host == url->host && again->effectivePort() == url->effectivePort());
    HM_FUZZ_CHECK(again->requestTarget() == url->requestTarget());
  }
  if (auto reference = hm::parseUriReference(location)) checkWrittenFormMeansTheSame(*reference);

  for (const char* start : {"https://updates.example.com/app/x", "http://127.0.0.1:8080/a/b?q"}) {
    auto base = hm::parseAbsoluteUri(start);
    HM_FUZZ_CHECK(base.has_value());
    if (auto resolved = hm::resolveUriReference(*base, location)) checkWrittenFormMeansTheSame(*resolved);

    hm::RedirectState state;
    state.current = *hm::validateUpdateUrl(start);
    state.installationIdAllowed = true;
    const std::string before = state.current.text();
    auto followed = hm::followUpdateRedirect(state, location);
    if (!followed) {
      HM_FUZZ_CHECK(state.current.text() == before && state.redirects == 0);
      continue;
    }
    HM_FUZZ_CHECK(state.redirects == 1);
    auto landed = hm::validateUpdateUrl(state.current.text());
    HM_FUZZ_CHECK(landed.has_value() && landed->text() == state.current.text());
    const auto first = *hm::validateUpdateUrl(start);
    if (!hm::equalsIgnoringAsciiCase(state.current.host, first.host) ||
        state.current.effectivePort() != first.effectivePort() || state.current.scheme != first.scheme) {
      HM_FUZZ_CHECK(!state.installationIdAllowed);
    }
    if (!first.isHttps()) {
      HM_FUZZ_CHECK(state.current.isHttps() || state.current.host == first.host);
    } else {
      HM_FUZZ_CHECK(state.current.isHttps());
    }
  }
  return 0;
}
