/*
 * Tabulates how decideConsoleModeFrom turns the environment and the text of version.json into
 * three flags. Each row gets a fresh environment, so rows do not affect one another. Forcing and
 * the development flag are independent, and the console is on when at least one of them is set.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/console_mode.h"

namespace {

using namespace hm::launcher;

TEST(ConsoleDecision, ForcedOnlyByExactlyOneAndDevBuildsByChannel) {
  struct Case {
    // No value leaves the variable unset, which is a different row from an empty string.
    std::optional<const char*> console;
    std::optional<std::string_view> version;
    bool on, forced, dev;
  };
  // An unknown channel name counts as a development build, but a channel that is missing, not a
  // string or in a malformed document does not. The length 19 covers 17 bytes of JSON, a NUL and
  // one stray byte.
  const Case cases[] = {
      {std::nullopt, R"({"channel":"stable"})", false, false, false},
      {std::nullopt, R"({"channel":"canary"})", false, false, false},
      {std::nullopt, R"({"channel":"dev"})", true, false, true},
      {std::nullopt, R"({"channel":"nightly"})", true, false, true},
      {std::nullopt, R"({"channel":"Stable"})", true, false, true},
      {std::nullopt, R"({"channel":1})", false, false, false},
      {std::nullopt, R"({"identifier":"x"})", false, false, false},
      {std::nullopt, R"([{"channel":"dev"}])", false, false, false},
      {std::nullopt, R"({"channel":"dev")", false, false, false},
      {std::nullopt, std::string_view("{\"channel\":\"dev\"}\0x", 19), false, false, false},
      {std::nullopt, "\xEF\xBB\xBF{\"channel\":\"dev\"}", false, false, false},
      {std::nullopt, std::nullopt, false, false, false},
      {"1", R"({"channel":"stable"})", true, true, false},
      {"1", R"({"channel":"dev"})", true, true, true},
      {"true", R"({"channel":"stable"})", false, false, false},
      {"01", std::nullopt, false, false, false},
      {"", std::nullopt, false, false, false},
      {"1 ", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    EnvironmentMap env;
    // Set in lower case to show that the lookup ignores case.
    if (c.console) env.set("hollowmere_console", *c.console);
    const ConsoleDecision d = decideConsoleModeFrom(env, c.version);
    const std::string label = std::string(c.console.value_or("-")) + " / " + std::string(c.version.value_or("-"));
    EXPECT_EQ(d.consoleOn, c.on) << label;
    EXPECT_EQ(d.forced, c.forced) << label;
    EXPECT_EQ(d.developmentBuild, c.dev) << label;
  }
}

}  // namespace
