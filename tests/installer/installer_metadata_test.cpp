/*
 * Pins down which metadata texts are accepted by the two JSON readers and which identities count
 * as valid. parseInstallerMetadata refuses any key it doesn't know, while
 * parseAdjacentInstallerMetadata skips unknown keys and also keeps install_root_name. One table
 * runs each bad text through both readers, so a change to either shows up as a different error
 * name. Identity is checked separately from parsing.
 */
#include <gtest/gtest.h>

#include "extractor/installer/installer_metadata.h"

namespace hm {
namespace {

TEST(InstallerMetadata, StrictReaderTakesTheFiveKeys) {
  auto m = parseInstallerMetadata(
      R"({"identifier":"com.x","name":"My App","channel":"canary","hash":"h1","showProgress":false})");
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ(m->identifier, "com.x");
  EXPECT_EQ(m->name, "My App");
  EXPECT_EQ(m->channel, "canary");
  EXPECT_EQ(m->hash, "h1");
  EXPECT_FALSE(m->install_root_name);
  EXPECT_FALSE(m->showProgress);

  // Covers the tolerated variations: white space around the object, keys in another order, an
  // empty name, a null hash read as absent, and a missing showProgress read as true.
  auto defaults = parseInstallerMetadata(R"( {"channel":"dev","name":"","identifier":"i","hash":null} )");
  ASSERT_TRUE(defaults) << errorName(defaults.error());
  EXPECT_FALSE(defaults->hash);
  EXPECT_TRUE(defaults->showProgress);
}

TEST(InstallerMetadata, ReadersRefuseWhatTheyMust) {
  struct Case {
    const char* text;
    Error strict;
    std::optional<Error> lenient;  // nullopt: the adjacent reader accepts it
  };
  // The readers differ only on unknown keys, nested values included. Duplicate or missing keys,
  // wrong value types, trailing text and truncated input give the same error in both.
  const Case cases[] = {
      {R"({"identifier":"i","name":"n","channel":"stable","extra":1})", Error::UnknownField, std::nullopt},
      {R"({"identifier":"i","name":"n","channel":"stable","install_root_name":"r"})", Error::UnknownField,
       std::nullopt},
      {R"({"identifier":"i","name":"n","channel":"stable","nested":{"a":[1,{"b":2}]},"x":null})",
       Error::UnknownField, std::nullopt},
      {R"({"identifier":"i","identifier":"j","name":"n","channel":"stable"})", Error::DuplicateField,
       Error::DuplicateField},
      {R"({"identifier":"i","name":"n"})", Error::MissingField, Error::MissingField},
      {R"({"identifier":"i","name":"n","channel":"stable","showProgress":"yes"})", Error::UnexpectedToken,
       Error::UnexpectedToken},
      {R"({"identifier":1,"name":"n","channel":"stable"})", Error::UnexpectedToken, Error::UnexpectedToken},
      {R"({"identifier":"i","name":null,"channel":"stable"})", Error::UnexpectedToken, Error::UnexpectedToken},
      {R"({"identifier":"i","name":"n","channel":"stable","hash":5})", Error::UnexpectedToken,
       Error::UnexpectedToken},
      {R"(["identifier"])", Error::UnexpectedToken, Error::UnexpectedToken},
      {R"("text")", Error::UnexpectedToken, Error::UnexpectedToken},
      {R"({"identifier":"i","name":"n","channel":"stable"} x)", Error::SyntaxError, Error::SyntaxError},
      {R"({"identifier":"i","name":"n","channel":"stable")", Error::UnexpectedEndOfInput,
       Error::UnexpectedEndOfInput},
      {"", Error::UnexpectedEndOfInput, Error::UnexpectedEndOfInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = parseInstallerMetadata(c.text);
    ASSERT_FALSE(strict);
    // Comparing names instead of enum values makes a failure message readable.
    EXPECT_EQ(errorName(strict.error()), errorName(c.strict));
    auto lenient = parseAdjacentInstallerMetadata(c.text);
    if (c.lenient) {
      ASSERT_FALSE(lenient);
      EXPECT_EQ(errorName(lenient.error()), errorName(*c.lenient));
    } else {
      EXPECT_TRUE(lenient) << errorName(lenient.error());
    }
  }
}

TEST(InstallerMetadata, AdjacentReaderKeepsTheInstallRootName) {
  auto m = parseAdjacentInstallerMetadata(
      R"({"identifier":"i","name":"n","channel":"stable","install_root_name":"Root"})");
  ASSERT_TRUE(m) << errorName(m.error());
  EXPECT_EQ(m->install_root_name, "Root");
}

TEST(InstallerMetadata, IdentityRules) {
  InstallerMetadata m{"com.x", "n", "stable", {}, {}, true};
  EXPECT_TRUE(hasValidInstallIdentity(m));
  // The channel is matched case-sensitively.
  m.channel = "Stable";
  EXPECT_FALSE(hasValidInstallIdentity(m));
  // The channel is made valid again so that the colon in the identifier is the only reason left
  // for the refusal.
  m.channel = "dev";
  m.identifier = "a:b";
  EXPECT_FALSE(hasValidInstallIdentity(m));
}

}  // namespace
}  // namespace hm
