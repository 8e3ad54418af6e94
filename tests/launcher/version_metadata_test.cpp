/*
 * Runs the metadata parser on literal JSON, once on a document it accepts and then on a table of
 * documents it must refuse, each with a particular error. Together they fix what is tolerated,
 * such as unknown keys and null optional values, and which error is reported when a text is wrong.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/version_metadata.h"

namespace {

using namespace hm::launcher;

// The "identifier" nested inside "extra" is skipped with its parent and does not count as a
// duplicate. A null displayName ends up like the absent hash, with no value. The blank after the
// closing brace is allowed.
TEST(LauncherVersionMetadata, TakesTheFiveKeysAndSkipsTheRest) {
  auto parsed = parseLauncherVersionMetadata(
      R"({"version":"1.2.3","identifier":"com.x","extra":{"identifier":[1,{"a":null}]},"channel":"canary",)"
      R"("name":"App","displayName":null,"managed":true,"baseUrl":"https://x"} )");
  ASSERT_TRUE(parsed) << launcherErrorName(parsed.error());
  EXPECT_EQ(parsed->identifier, "com.x");
  EXPECT_EQ(parsed->channel, "canary");
  EXPECT_EQ(parsed->name, "App");
  EXPECT_FALSE(parsed->displayName);
  EXPECT_FALSE(parsed->hash);
  // Freeing also resets the fields, so the identifier reads as empty afterwards.
  freeLauncherVersionMetadata(*parsed);
  EXPECT_TRUE(parsed->identifier.empty());
}

TEST(LauncherVersionMetadata, RefusesEachMalformedDocumentWithItsName) {
  struct Case {
    std::string_view json;
    LauncherError error;
  };
  const Case cases[] = {
      {R"({"identifier":"x","channel":"stable","identifier":"y"})", LauncherError::DuplicateField},
      {R"({"identifier":"x","channel":"stable","hash":null,"hash":"h"})", LauncherError::DuplicateField},
      {R"({"channel":"stable"})", LauncherError::MissingField},
      {R"({"identifier":"x"})", LauncherError::MissingField},
      {R"({"identifier":null,"channel":"stable"})", LauncherError::UnexpectedToken},
      {R"({"identifier":"x","channel":1})", LauncherError::UnexpectedToken},
      {R"({"identifier":"x","channel":"stable","name":{}})", LauncherError::UnexpectedToken},
      {R"({"identifier":"x","channel":"stable","hash":["h"]})", LauncherError::UnexpectedToken},
      {R"({"identifier":"x","channel":"stable"} x)", LauncherError::UnexpectedToken},
      {R"({"identifier":"x","channel":"stable"}{})", LauncherError::UnexpectedToken},
      {R"(["identifier","channel"])", LauncherError::UnexpectedToken},
      {R"("text")", LauncherError::UnexpectedToken},
      {R"({"identifier":"x",})", LauncherError::SyntaxError},
      {R"({"identifier":'x'})", LauncherError::SyntaxError},
      {R"({"identifier":"x","channel":"stab)", LauncherError::UnexpectedEndOfInput},
      {"", LauncherError::UnexpectedEndOfInput},
      {R"({"identifier":"x","channel":"nightly"})", LauncherError::InvalidInstallIdentity},
      {R"({"identifier":"..","channel":"stable"})", LauncherError::InvalidInstallIdentity},
      {R"({"identifier":"a/b","channel":"stable"})", LauncherError::InvalidInstallIdentity},
      {R"({"identifier":"x","channel":"stable","name":"a\u0000b"})", LauncherError::InvalidInstallIdentity},
      {R"({"identifier":"x","channel":"stable","displayName":"a\\b"})", LauncherError::InvalidInstallIdentity},
      {R"({"identifier":"x","channel":"stable","hash":""})", LauncherError::InvalidInstallIdentity},
      // The library would stop at the NUL and skip the byte-order mark; the extractor's
      // readers refuse both, and the launcher must read the same file the same way.
      {std::string_view("{\"identifier\":\"app\",\"channel\":\"dev\"}\0garbage", 44), LauncherError::SyntaxError},
      {"\xEF\xBB\xBF{\"identifier\":\"app\",\"channel\":\"dev\"}", LauncherError::SyntaxError},
  };
  for (const auto& c : cases) {
    auto parsed = parseLauncherVersionMetadata(c.json);
    // ASSERT, because error() may be read only when parsing failed.
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(launcherErrorName(parsed.error()), launcherErrorName(c.error)) << c.json;
  }
}

}  // namespace
