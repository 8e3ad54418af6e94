/*
 * Pins the Windows quoting rules in both directions: splitCommandLine turns a raw line into
 * arguments, and buildChildCommandLine turns arguments into a line. Tables fix the expected text
 * for each direction, and the last test feeds a built line back through the splitter, so the two
 * must agree. The program name follows different rules from the arguments after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/command_line.h"

namespace {

using hm::launcher::buildChildCommandLine;
using hm::launcher::LauncherError;
using hm::launcher::splitCommandLine;
using Args = std::vector<std::string>;

// The first entry of args is the program name; it is there, as an empty string, even for an empty
// line.
struct SplitCase {
  const char* line;
  Args args;
};

TEST(CommandLineSplit, FollowsTheWindowsRules) {
  const SplitCase cases[] = {
      {R"(launcher.exe)", {"launcher.exe"}},
      {R"("C:\My Apps\bin\launcher.exe" a b)", {R"(C:\My Apps\bin\launcher.exe)", "a", "b"}},
      // The program name: backslashes stay as they are, quotes only group.
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},
      {R"(C:\a"b c"d e)", {R"(C:\ab cd)", "e"}},
      {"p \t a\t\tb  ", {"p", "a", "b"}},
      // 2n backslashes before a quote: n backslashes, the quote opens or closes.
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      // 2n+1: n backslashes and a literal quote.
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      // Backslashes before anything else are literal.
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      // Two quotes inside a quoted run: one literal quote, and the run goes on.
      {R"(p "a""b c")", {"p", R"(a"b c)"}},
      {R"(p """")", {"p", R"(")"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p a"b"c)", {"p", "abc"}},
      {R"(p "unterminated run)", {"p", "unterminated run"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
  }
}

TEST(CommandLineBuild, QuotesEveryArgumentAndDoublesBackslashesOnlyBeforeQuotes) {
  struct Case {
    std::string arg;
    // The expected text inside the added quotes. A lone trailing backslash is doubled, or it would
    // escape the closing quote; two backslashes and a quote become five backslashes and a quote.
    std::string between;
  };
  const Case cases[] = {
      {"a b", "a b"}, {"", ""}, {"a\\", "a\\\\"}, {"a\"b", "a\\\"b"}, {"a\\\\\"b", "a\\\\\\\\\\\"b"}, {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    auto line = buildChildCommandLine({"C:\\app\\main.exe", c.arg});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "\"C:\\app\\main.exe\" \"" + c.between + "\"") << c.arg;
  }
}

TEST(CommandLineBuild, RefusesAQuoteInTheProgramAndANulAnywhere) {
  // Backslashes are literal in the program name, so a quote there cannot be escaped.
  EXPECT_EQ(buildChildCommandLine({"C:\\a\"b\\main.exe"}).error(), LauncherError::InvalidArguments);
  // The explicit length of 3 keeps the NUL, where a plain literal would end.
  EXPECT_EQ(buildChildCommandLine({"C:\\main.exe", std::string("a\0b", 3)}).error(), LauncherError::InvalidArguments);
  EXPECT_EQ(buildChildCommandLine({std::string("C:\\m\0.exe", 9)}).error(), LauncherError::InvalidArguments);
}

TEST(CommandLineBuild, RoundTripsThroughTheSplitter) {
  // The program ends in a backslash on purpose: it must not be doubled there, as the splitter
  // would return both.
  const Args args = {R"(C:\Program Files\x\bin\)",
                     "",
                     " ",
                     "plain",
                     "--",
                     "--uninstall",
                     R"(trailing\)",
                     R"(trailing\\)",
                     R"(\"quoted\")",
                     R"(\\\")",
                     "\"\"",
                     "tab\there",
                     "caf\xC3\xA9 \xF0\x9F\x98\x80",
                     R"(a\\"b\c")"};
  auto line = buildChildCommandLine(args);
  ASSERT_TRUE(line);
  EXPECT_EQ(splitCommandLine(*line), args);
}

}  // namespace
