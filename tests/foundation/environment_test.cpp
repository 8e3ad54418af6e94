/*
 * Tests the environment map, the folder look-ups built on it, and both together in a real child
 * process. The in-process tests turn short entry lists into the NUL-separated block that Windows
 * uses, parse it, and query the result, so they don't depend on the machine's own variables. The
 * last test starts the probe program with a changed environment and compares its printed lines,
 * which covers the path from the process block to the look-ups.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/install_locations.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// Builds a block from entries: each followed by NUL, the block by one more NUL.
std::wstring block(std::initializer_list<std::wstring_view> entries) {
  std::wstring out;
  for (auto entry : entries) {
    out += entry;
    out += L'\0';
  }
  // With no entries this yields a single NUL, which is why the empty-map check further down
  // compares against two NULs directly instead of calling this helper.
  out += L'\0';
  return out;
}

// A parse failure is recorded but doesn't stop the test; the caller then goes on with an empty
// map, so its later look-ups fail as well.
Environment env(std::initializer_list<std::wstring_view> entries) {
  const std::wstring text = block(entries);
  auto parsed = Environment::fromBlock(text.c_str());
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : Environment{};
}

TEST(EnvironmentMap, SplitsAtFirstEqualsAfterTheFirstCharacter) {
  const Environment map = env({L"=C:=C:\\dir", L"=ExitCode=00000000", L"Path=C:\\a;C:\\b",
                               L"EQ=a=b", L"EMPTY=", L"NOEQUALS", L"LOCALAPPDATA=C:\\\x00e9"});
  // The search for the separator starts at the second character, so "=C:=C:\\dir" splits into the
  // name "=C:" and the value "C:\\dir". The leading equals sign stays part of the name, which is
  // why "C:" alone isn't found below.
  EXPECT_EQ(map.find("=C:"), "C:\\dir");
  EXPECT_EQ(map.find("=c:"), "C:\\dir");
  EXPECT_EQ(map.find("=ExitCode"), "00000000");
  EXPECT_EQ(map.find("EQ"), "a=b");
  EXPECT_EQ(map.find("PATH"), "C:\\a;C:\\b");
  EXPECT_EQ(map.find("path"), "C:\\a;C:\\b");
  EXPECT_EQ(map.find("EMPTY"), "");  // set, to the empty text
  // An entry without a separator is kept as a name with an empty value, not dropped.
  EXPECT_EQ(map.find("NOEQUALS"), "");
  EXPECT_EQ(map.find("LocalAppData"), "C:\\\xC3\xA9");
  EXPECT_FALSE(map.find("C:"));
  EXPECT_FALSE(map.find(""));
  EXPECT_FALSE(map.find("MISSING"));
  ASSERT_FALSE(map.get("MISSING"));
  EXPECT_EQ(map.get("MISSING").error(), Error::EnvironmentVariableNotFound);
}

TEST(EnvironmentMap, LaterOfRepeatedNamesWinsAndBlockRoundTrips) {
  Environment map = env({L"b=2", L"A=1", L"B=3"});
  EXPECT_EQ(map.find("B"), "3");
  EXPECT_EQ(map.variables().size(), 2u);
  const Environment listed = Environment::fromVariables({{"b", "2"}, {"A", "1"}, {"B", "3"}});
  EXPECT_EQ(listed.find("B"), "3");
  EXPECT_EQ(listed.variables().size(), 2u);
  // Names compare without regard to case, so this changes the existing A, and the block below
  // still shows the first spelling, "A=x".
  map.set("a", "x");
  map.set("=D:", "D:\\");
  map.erase("B");
  auto text = map.toBlock();
  ASSERT_TRUE(text);
  // "=D:" comes first although it was set last: the block is ordered by name, not by insertion.
  EXPECT_EQ(*text, block({L"=D:=D:\\", L"A=x"}));
  auto reread = Environment::fromBlock(text->c_str());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->find("=d:"), "D:\\");

  auto empty = Environment{}.toBlock();
  ASSERT_TRUE(empty);
  // An empty block still needs two NULs, one for an empty entry and one to end the block.
  EXPECT_EQ(*empty, std::wstring(2, L'\0'));
}

TEST(EnvironmentMap, CurrentProcessIsReadAndInstallable) {
  auto current = Environment::fromCurrentProcess();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->find("SystemRoot") || current->find("windir"));
  EXPECT_FALSE(getEnvironmentValue("HM_RULES_TEST_UNSET_VARIABLE"));
}

TEST(InstallLocations, LookupsAndFallbacks) {
  struct Case {
    const char* label;
    Environment map;
    // The look-ups return the values as they were set; the first case expects its mixed slashes
    // and trailing separator back. In the empty LOCALAPPDATA case the profile isn't consulted, so
    // the temp fallback has no folder to put before "Temp".
    Result<std::string> localAppData;
    Result<std::string> temp;
  };
  Case cases[] = {
      {"values taken unchanged", env({L"LOCALAPPDATA=c:/L//x/", L"TEMP=C:\\T\\.", L"TMP=C:\\X"}),
       std::string("c:/L//x/"), std::string("C:\\T\\.")},
      {"TMP when TEMP unset", env({L"LOCALAPPDATA=C:\\L", L"TMP=C:\\X"}), std::string("C:\\L"),
       std::string("C:\\X")},
      {"profile fallbacks", env({L"USERPROFILE=C:\\Users\\u"}),
       std::string("C:\\Users\\u\\AppData\\Local"), std::string("C:\\Users\\u\\AppData\\Local\\Temp")},
      {"empty LOCALAPPDATA counts as set", env({L"LOCALAPPDATA=", L"USERPROFILE=C:\\U"}),
       std::string(""), std::string("Temp")},
      {"nothing set", env({L"OTHER=1"}), fail(Error::EnvironmentVariableNotFound),
       fail(Error::EnvironmentVariableNotFound)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveLocalAppData(c.map), c.localAppData) << c.label;
    EXPECT_EQ(resolveTempDir(c.map), c.temp) << c.label;
  }
}

TEST(InstallLocations, IdentifierFolderIsResolved) {
  // Unlike the plain look-up, the identifier folder is normalized: "c:\\L\\.\\" plus "app" becomes
  // "C:\\L\\app". A missing base folder is reported as MissingUpdateHome, and TEMP alone doesn't
  // help.
  EXPECT_EQ(resolveIdentifierFolder(env({L"LOCALAPPDATA=c:\\L\\.\\", L"USERPROFILE=C:\\U"}), "app"),
            std::string("C:\\L\\app"));
  EXPECT_EQ(resolveIdentifierFolder(env({L"USERPROFILE=C:/U/"}), "app"),
            std::string("C:\\U\\AppData\\Local\\app"));
  EXPECT_EQ(resolveIdentifierFolder(env({L"TEMP=C:\\T"}), "app"), fail(Error::MissingUpdateHome));
}

// The real program reads the block its parent passed to CreateProcessW.
TEST(EnvironmentMapEndToEnd, ChildSeesTheBlockItWasStartedWith) {
  const auto probe = test::binDir() / "rules-environment-probe.exe";
  test::RunOptions options;
  options.environment[L"=Q:"] = L"Q:\\current";
  // nullopt takes the variable out of the child's environment, while an empty string, as for TMP
  // below, leaves it set to nothing.
  options.environment[L"LOCALAPPDATA"] = std::nullopt;
  options.environment[L"USERPROFILE"] = L"C:\\profile";
  options.environment[L"TEMP"] = std::nullopt;
  options.environment[L"TMP"] = L"";
  options.environment[L"HM_RULES_VALUE"] = L"a=b=\x00e9";
  const auto run = test::runProgram(probe, {L"=q:", L"hm_rules_value", L"TMP", L"LOCALAPPDATA"}, options);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  // The probe echoes each name as it was asked for, so "=q:" appears although the block holds
  // "=Q:". TMP is set but empty and still wins over the profile fallback, hence the bare "temp="
  // line.
  EXPECT_EQ(run.out,
            "=q:=Q:\\current\n"
            "hm_rules_value=a=b=\xC3\xA9\n"
            "TMP=\n"
            "LOCALAPPDATA unset\n"
            "local=C:\\profile\\AppData\\Local\n"
            "temp=\n");

  options.environment[L"USERPROFILE"] = std::nullopt;
  options.environment[L"TMP"] = std::nullopt;
  const auto bare = test::runProgram(probe, {}, options);
  EXPECT_EQ(bare.out, "local=error:EnvironmentVariableNotFound\ntemp=error:EnvironmentVariableNotFound\n");
}

}  // namespace
}  // namespace hm
