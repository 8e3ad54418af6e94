/*
 * Resolves references against one base URI and compares the recomposed text, so parsing,
 * resolution and composition are all checked in one pass.
 */
#include <gtest/gtest.h>

#include "extractor/foundation/uri_parser.h"

namespace hm {
namespace {

struct ReferenceCase {
  const char* reference;
  const char* expected;
};

TEST(UriReference, ResolvesRelativeLocations) {
  // The base's last segment "d;p" and its query are there to be replaced. For "../g" the path
  // "/b/c/d;p" first loses "d;p", then ".." removes "c", which leaves "/b/g".
  auto base = parseAbsoluteUri("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const ReferenceCase cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},        {"/g", "http://a/g"},
      {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},        {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},           {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../..", "http://a/"},
      {"../../../g", "http://a/g"},     {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},          {"g..", "http://a/b/c/g.."},
      {"./../g", "http://a/b/g"},       {"g/../h", "http://a/b/c/h"},
      {"https://x/y/../z", "https://x/z"},
      // A path that starts with "//" after dot removal must not turn into an authority.
      {"http:.///g", "http:/.//g"},     {"http:/..//g/h", "http:/.//g/h"},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.reference);
    auto resolved = resolveUriReference(*base, c.reference);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(composeUri(*resolved), c.expected);
  }
  // The first has an opening bracket that is never closed in its host. In the second, a scheme
  // cannot start with a digit, and a relative path may not have a colon in its first segment.
  EXPECT_FALSE(resolveUriReference(*base, "//[bad/x"));
  EXPECT_FALSE(resolveUriReference(*base, "1a:b"));
}

}  // namespace
}  // namespace hm
