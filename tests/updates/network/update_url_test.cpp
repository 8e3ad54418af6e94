#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/version_metadata.h"
#include "extractor/updates/network/update_url.h"

namespace hm {
namespace {

struct UrlCase {
  std::string url;
  std::optional<Error> error;  // empty: accepted
  std::string requested = {};  // what is requested, when accepted and it differs
};

std::string longUrl(std::size_t total) {
  std::string url = "https://example.com/";
  url.append(total - url.size(), 'a');
  return url;
}

TEST(UpdateUrl, AcceptsAndRefusesByTheAddressRules) {
  const UrlCase cases[] = {
      {longUrl(8192), std::nullopt},
      {longUrl(8193), Error::InvalidUpdateUrl},
      {"", Error::InvalidUpdateUrl},
      {"https://example.com/a b", Error::InvalidUpdateUrl},
      {"https://example.com/a\\b", Error::InvalidUpdateUrl},
      {"https://example.com/\x7f", Error::InvalidUpdateUrl},
      {"https://example.com/\xc3\xa9", Error::InvalidUpdateUrl},
      {"https://example.com/a%2", Error::InvalidUpdateUrl},
      {"https://example.com/a%zz", Error::InvalidUpdateUrl},
      {"https://user@example.com/", Error::InvalidUpdateUrl},
      {"https://user:secret@example.com/", Error::InvalidUpdateUrl},
      {"https://@example.com/", Error::InvalidUpdateUrl},
      {"https://example.com/#", Error::InvalidUpdateUrl},
      {"https://example.com/file#part", Error::InvalidUpdateUrl},
      {"https://example.com/file?cache=1&x=y", std::nullopt},
      {"https://example.com:0/", Error::InvalidUpdateUrl},
      {"https://example.com:00/", Error::InvalidUpdateUrl},
      {"https://example.com:65536/", Error::InvalidUpdateUrl},
      {"https://example.com:65535/", std::nullopt},
      {"https://example.com:8x/", Error::InvalidUpdateUrl},
      {"https:///path", Error::InvalidUpdateUrl},
      {"https:example.com/path", Error::InvalidUpdateUrl},
      {"https://exa%41mple.com/", Error::InvalidUpdateUrl},
      {"https://[::1%25eth0]/", Error::InvalidUpdateUrl},
      {"https://[::1/", Error::InvalidUpdateUrl},
      {"https://[1::2::3]/", Error::InvalidUpdateUrl},
      {"https://10.0.0.1/", std::nullopt},
      {"HTTPS://example.com/", Error::InsecureUpdateUrl},
      {"Http://127.0.0.1/", Error::InsecureUpdateUrl},
      {"ftp://example.com/", Error::InsecureUpdateUrl},
      {"http://example.com/", Error::InsecureUpdateUrl},
      {"http://10.0.0.1/", Error::InsecureUpdateUrl},
      {"http://LOCALHOST:8080/x", std::nullopt, "http://127.0.0.1:8080/x"},
      {"http://localhost/", std::nullopt, "http://127.0.0.1/"},
      {"http://127.5.6.7/", std::nullopt},
      {"http://127.0.0.1.example/", Error::InsecureUpdateUrl},
      {"http://127.evil.example/", Error::InsecureUpdateUrl},
      {"http://127.1/", Error::InsecureUpdateUrl},
      {"http://127.0.0.01/", Error::InsecureUpdateUrl},
      {"http://127.0.0.256/", Error::InsecureUpdateUrl},
      {"http://0x7f.0.0.1/", Error::InsecureUpdateUrl},
      {"http://[::1]:9000/a", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/", std::nullopt},
      {"http://[::2]/", Error::InsecureUpdateUrl},
      {"http://[::ffff:127.0.0.1]/", Error::InsecureUpdateUrl},
      {"http://localhost.example/", Error::InsecureUpdateUrl},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto parsed = validateUpdateUrl(c.url);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(errorName(parsed.error()), errorName(*c.error));
    } else {
      ASSERT_TRUE(parsed.has_value()) << errorName(parsed.error());
      EXPECT_EQ(parsed->text(), c.requested.empty() ? c.url : c.requested);
    }
  }
}

TEST(UpdateUrl, SplitsTheRequestParts) {
  auto v6 = validateUpdateUrl("http://[::1]:9000/a/b?q=1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->connectHost(), "::1");
  EXPECT_EQ(v6->effectivePort(), 9000);
  EXPECT_EQ(v6->requestTarget(), "/a/b?q=1");
  auto bare = validateUpdateUrl("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->effectivePort(), 443);
  EXPECT_EQ(bare->requestTarget(), "/");
}

TEST(UpdateUrl, ComposesArtifactNamesAndPaths) {
  EXPECT_EQ(*buildArtifactUrl("https://cdn.example.com/files///", "stable-win-x64-a b.tar.zst", "T1"),
            "https://cdn.example.com/files/stable-win-x64-a%20b.tar.zst?cache=T1");
  EXPECT_EQ(percentEncode("aZ09-_.~ +/%\xff"), "aZ09-_.~%20%2B%2F%25%FF");
  EXPECT_EQ(*managedUpdatesPath("My%20App"), "/v1/hollowmere/apps/My%20App/updates");
  EXPECT_EQ(*artifactNamePrefix("canary", "win", "x64"), "canary-win-x64-");
  EXPECT_TRUE(isInstallationId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isInstallationId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isInstallationId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(isInstallationId("0123456789abcdef0123456789abcdefa"));
  EXPECT_FALSE(isInstallationId("0123456789abcdef0123456789abcdeg"));
}

struct ManagedCase {
  const char* label;
  std::optional<ManagedUpdateTarget> managed;
  std::string download;
  std::optional<Error> error;
};

TEST(ManagedUpdateUrl, TiesTheDownloadBaseToTheService) {
  const std::string api = "https://api.example.com/v1/hollowmere/";
  const std::string updates = "https://api.example.com/v1/hollowmere/apps/My%20App/updates/";
  auto viaApi = [&](std::string_view appId) {
    return std::optional<ManagedUpdateTarget>(ManagedUpdateTarget{appId, api, std::nullopt});
  };
  auto viaBase = [](std::string_view base) {
    return std::optional<ManagedUpdateTarget>(ManagedUpdateTarget{"app", "https://unused.example.com", base});
  };
  const ManagedCase cases[] = {
      {"not managed", std::nullopt, updates, Error::InvalidManagedUpdateIdentity},
      {"two words", viaApi("My App"), updates, std::nullopt},
      {"plus encoded", viaApi("a+b"), "https://api.example.com/v1/hollowmere/apps/a%2Bb/updates", std::nullopt},
      {"plus unencoded", viaApi("a+b"), "https://api.example.com/v1/hollowmere/apps/a+b/updates",
       Error::InvalidManagedUpdateIdentity},
      {"double dot", viaApi("a..b"), updates, Error::InvalidManagedUpdateIdentity},
      {"leading dot", viaApi(".ab"), updates, Error::InvalidManagedUpdateIdentity},
      {"trailing dot", viaApi("ab."), updates, Error::InvalidManagedUpdateIdentity},
      {"trailing blank", viaApi("ab "), updates, Error::InvalidManagedUpdateIdentity},
      {"slash", viaApi("a/b"), updates, Error::InvalidManagedUpdateIdentity},
      {"empty", viaApi(""), updates, Error::InvalidManagedUpdateIdentity},
      {"single", viaApi("a"), "https://api.example.com/v1/hollowmere/apps/a/updates", std::nullopt},
      {"other port", viaApi("My App"), "https://api.example.com:8443/v1/hollowmere/apps/My%20App/updates",
       Error::InvalidManagedUpdateIdentity},
      {"explicit default port", viaApi("My App"),
       "https://api.example.com:443/v1/hollowmere/apps/My%20App/updates", std::nullopt},
      {"host case", viaApi("My App"), "https://API.Example.com/v1/hollowmere/apps/My%20App/updates", std::nullopt},
      {"other host", viaApi("My App"), "https://cdn.example.com/v1/hollowmere/apps/My%20App/updates",
       Error::InvalidManagedUpdateIdentity},
      {"empty path", viaApi("My App"), "https://api.example.com", Error::InvalidManagedUpdateIdentity},
      {"wrong path", viaApi("My App"), "https://api.example.com/v1/hollowmere/apps/Other/updates",
       Error::InvalidManagedUpdateIdentity},
      {"query", viaApi("My App"), "https://api.example.com/v1/hollowmere/apps/My%20App/updates?x",
       Error::InvalidUpdateUrl},
      {"insecure download", viaApi("My App"), "http://api.example.com/v1/hollowmere/apps/My%20App/updates",
       Error::InsecureUpdateUrl},
      {"api with other path",
       ManagedUpdateTarget{"app", "https://api.example.com/v2", std::nullopt},
       "https://api.example.com/v1/hollowmere/apps/app/updates", Error::InvalidManagedUpdateIdentity},
      {"api root", ManagedUpdateTarget{"app", "https://api.example.com", std::nullopt},
       "https://api.example.com/v1/hollowmere/apps/app/updates", std::nullopt},
      {"base root", viaBase("https://dl.example.com/"), "https://dl.example.com", std::nullopt},
      {"base port 443", viaBase("https://dl.example.com:443"), "https://dl.example.com/", std::nullopt},
      {"base other port", viaBase("https://dl.example.com:8443"), "https://dl.example.com:8443/",
       Error::InvalidManagedUpdateIdentity},
      {"base with path", viaBase("https://dl.example.com/x"), "https://dl.example.com/x",
       Error::InvalidManagedUpdateIdentity},
      {"download below base", viaBase("https://dl.example.com"), "https://dl.example.com/files",
       Error::InvalidManagedUpdateIdentity},
      {"base query", viaBase("https://dl.example.com/?a"), "https://dl.example.com/", Error::InvalidUpdateUrl},
      {"base loopback", viaBase("http://localhost:8080"), "http://localhost:8080/", std::nullopt},
      {"base loopback spelt otherwise", viaBase("http://localhost:8080"), "http://127.0.0.1:8080/",
       Error::InvalidManagedUpdateIdentity},
      {"base insecure", viaBase("http://dl.example.com"), "https://dl.example.com/", Error::InsecureUpdateUrl},
  };
  for (const ManagedCase& c : cases) {
    SCOPED_TRACE(c.label);
    Status result = checkManagedUpdateUrl(c.managed, c.download);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(errorName(result.error()), errorName(*c.error));
    } else {
      EXPECT_TRUE(result.has_value()) << errorName(result.error());
    }
  }
}

TEST(FileStreams, ChecksTheManagedAddressOfAnInstalledBundle) {
  VersionMetadata installed;
  EXPECT_EQ(checkManagedUpdateUrl(installed, "https://updates.hollowmere.dev/").error(),
            Error::InvalidManagedUpdateIdentity);
  installed.managed = ManagedUpdateMetadata{"Team App", std::string(kDefaultUpdateApiUrl), std::nullopt};
  EXPECT_TRUE(checkManagedUpdateUrl(installed, std::string(kDefaultUpdateApiUrl) +
                                                   "/v1/hollowmere/apps/Team%20App/updates"));
  installed.managed->baseUrl = "https://downloads.example.com";
  EXPECT_TRUE(checkManagedUpdateUrl(installed, "https://downloads.example.com/"));
  EXPECT_EQ(checkManagedUpdateUrl(installed, std::string(kDefaultUpdateApiUrl)).error(),
            Error::InvalidManagedUpdateIdentity);
}

RedirectState startAt(const char* url, bool withId) {
  RedirectState state;
  state.current = *validateUpdateUrl(url);
  state.installationIdAllowed = withId;
  return state;
}

TEST(UpdateRedirect, FollowsOnlySafeTargets) {
  struct Case {
    const char* from;
    std::optional<std::string> location;
    std::optional<Error> error;
    const char* to;
  };
  const Case cases[] = {
      {"https://a.example/x/y", "../z", std::nullopt, "https://a.example/z"},
      {"https://127.0.0.1/x", "http://127.0.0.1/x", Error::UpdateRedirectDowngrade, ""},
      {"https://a.example/x", "http://a.example/x", Error::UpdateRedirectDowngrade, ""},
      {"https://a.example/x", "HTTPS://a.example/x", Error::UpdateRedirectDowngrade, ""},
      {"https://a.example/x", "ftp://a.example/x", Error::UpdateRedirectDowngrade, ""},
      {"http://127.0.0.1/x", "ftp://127.0.0.1/x", Error::InsecureUpdateUrl, ""},
      {"http://127.0.0.1:80/x", "https://b.example/y", std::nullopt, "https://b.example/y"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.2:8080/x", Error::UnsafeUpdateRedirect, ""},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x", Error::UnsafeUpdateRedirect, ""},
      {"http://127.0.0.1/x", "http://127.0.0.1:80/y", std::nullopt, "http://127.0.0.1:80/y"},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/y", std::nullopt, "http://127.0.0.1:8080/y"},
      {"http://127.0.0.1:8080/x", "/y#frag", Error::InvalidUpdateUrl, ""},
      {"https://a.example/x", std::nullopt, Error::UpdateRedirectLocationMissing, ""},
      {"https://a.example/x", std::string(), Error::InvalidUpdateRedirect, ""},
      {"https://a.example/x", "/a b", Error::InvalidUpdateRedirect, ""},
      {"https://a.example/x", "/a\\b", Error::InvalidUpdateRedirect, ""},
      {"https://a.example/x", "/\xc3\xa9", Error::InvalidUpdateRedirect, ""},
      {"https://a.example/x", "/" + std::string(8192, 'a'), Error::InvalidUpdateRedirect, ""},
      {"https://a.example/x", "https://user@a.example/", Error::InvalidUpdateUrl, ""},
      {"https://updates.example.com/app/x", "https:.///evil.example/x", Error::InvalidUpdateUrl, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location.value_or("(none)").substr(0, 40));
    RedirectState state = startAt(c.from, false);
    Status result = followUpdateRedirect(state, c.location);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(errorName(result.error()), errorName(*c.error));
      EXPECT_EQ(state.redirects, 0u);
    } else {
      ASSERT_TRUE(result.has_value()) << errorName(result.error());
      EXPECT_EQ(state.current.text(), c.to);
      EXPECT_EQ(state.redirects, 1u);
    }
  }
}

TEST(UpdateRedirect, StopsAfterFiveAndDropsTheInstallationIdForGood) {
  RedirectState state = startAt("https://a.example/0", true);
  ASSERT_TRUE(followUpdateRedirect(state, "/1"));
  EXPECT_TRUE(state.installationIdAllowed);
  ASSERT_TRUE(followUpdateRedirect(state, "https://A.EXAMPLE:443/2"));
  EXPECT_TRUE(state.installationIdAllowed);
  ASSERT_TRUE(followUpdateRedirect(state, "https://b.example/3"));
  EXPECT_FALSE(state.installationIdAllowed);
  ASSERT_TRUE(followUpdateRedirect(state, "https://a.example/4"));
  EXPECT_FALSE(state.installationIdAllowed);
  ASSERT_TRUE(followUpdateRedirect(state, "/5"));
  auto sixth = followUpdateRedirect(state, "/6");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), Error::TooManyUpdateRedirects);

  RedirectState port = startAt("https://a.example/0", true);
  ASSERT_TRUE(followUpdateRedirect(port, "https://a.example:8443/1"));
  EXPECT_FALSE(port.installationIdAllowed);
  RedirectState upgrade = startAt("http://127.0.0.1/0", true);
  ASSERT_TRUE(followUpdateRedirect(upgrade, "https://127.0.0.1/1"));
  EXPECT_FALSE(upgrade.installationIdAllowed);
}

}  // namespace
}  // namespace hm
