// The names the uninstall manager makes and accepts, and the text of its self-deleting
// clean-up script.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "extractor/integration/temporary_copies/uninstall_names.h"

namespace hm {
namespace {

TEST(LegacyUpdateTaskName, IsPrefixAndFirstTwelveDigestBytesOfIdentifierNulChannel) {
  // SHA-256 of the eight bytes "a", 0x00, "stable", first 12 bytes.
  auto name = legacyUpdateTaskName("a", "stable");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "HollowmereUpdate_e2f1b7b9be1e332dfd4eab80");
  auto other = legacyUpdateTaskName("a", "canary");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *name);
  EXPECT_EQ(other->size(), 41u);
}

TEST(CleanupCopyName, FormatsLowercaseHexWithoutLeadingZeros) {
  EXPECT_EQ(formatCleanupCopyName(0), "hollowmere-uninstall-0.exe");
  EXPECT_EQ(formatCleanupCopyName(0x00ab), "hollowmere-uninstall-ab.exe");
  EXPECT_EQ(formatCleanupCopyName(UINT64_MAX), "hollowmere-uninstall-ffffffffffffffff.exe");
  EXPECT_EQ(formatCleanupScriptName(0x1F), "hollowmere-cleanup-1f.cmd");
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0x1234}, UINT64_MAX}) {
    EXPECT_TRUE(isCleanupCopyName(formatCleanupCopyName(v))) << v;
  }
}

TEST(CleanupCopyName, AcceptsOnlyTheExactForm) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"hollowmere-uninstall-0.exe", true},
      {"hollowmere-uninstall-0123456789abcdef.exe", true},
      {"hollowmere-uninstall-.exe", false},
      {"hollowmere-uninstall-0123456789abcdef0.exe", false},
      {"hollowmere-uninstall-aB.exe", false},
      {"hollowmere-uninstall-ab.EXE", false},
      {"Hollowmere-uninstall-ab.exe", false},
      {"hollowmere-uninstall-ab", false},
      {"hollowmere-uninstall-ab.exe.exe", false},
      {"hollowmere-uninstall-refresh-0123456789abcdef0123456789abcdef.exe", false},
      {"uninstall.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCleanupCopyName(c.name), c.accepted) << c.name;
}

TEST(RefreshFromUpdateCopyName, AcceptsOnlyThirtyTwoLowercaseHexDigits) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(isRefreshFromUpdateCopyName("hollowmere-uninstall-refresh-" + digits + ".exe"));
  EXPECT_FALSE(isRefreshFromUpdateCopyName("hollowmere-uninstall-refresh-" + digits.substr(1) + ".exe"));
  EXPECT_FALSE(isRefreshFromUpdateCopyName("hollowmere-uninstall-refresh-" + digits + "0.exe"));
  EXPECT_FALSE(isRefreshFromUpdateCopyName("hollowmere-uninstall-refresh-0123456789ABCDEF0123456789abcdef.exe"));
  EXPECT_FALSE(isRefreshFromUpdateCopyName("hollowmere-uninstall-refresh-" + digits + ".Exe"));
  EXPECT_FALSE(isRefreshFromUpdateCopyName("hollowmere-uninstall-1f.exe"));
}

// The one rule by which every temporary copy of the extractor is known, and so swept.
TEST(TemporaryCopyName, EachCopyIsKnownByItsExactNameOnly) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(formatUpdateHelperName(id), "hollowmere-update-" + id + ".exe");
  struct Case {
    std::string name;
    std::optional<TemporaryCopy> kind;
  };
  const Case cases[] = {
      {"hollowmere-uninstall-1f.exe", TemporaryCopy::cleanup},
      {"hollowmere-uninstall-refresh-" + id + ".exe", TemporaryCopy::refreshFromUpdate},
      {"hollowmere-update-" + id + ".exe", TemporaryCopy::updateHelper},
      {"hollowmere-update-" + id.substr(1) + ".exe", std::nullopt},
      {"hollowmere-update-" + id + "0.exe", std::nullopt},
      {"hollowmere-update-0123456789ABCDEF0123456789abcdef.exe", std::nullopt},
      {"hollowmere-update-" + id + ".EXE", std::nullopt},
      {"hollowmere-update-" + id + ".exe.tmp-1-1", std::nullopt},
      {"Hollowmere-update-" + id + ".exe", std::nullopt},
      {"hollowmere-cleanup-1f.cmd", std::nullopt},
      {"hollowmere-uninstall-notes.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temporaryCopyKind(c.name), c.kind) << c.name;
}

TEST(CleanupScript, NamesTheTargetThroughItsOwnFolderAndRetriesThroughPing) {
  auto script = composeCleanupScript("C:\\Users\\u\\Temp\\hollowmere-uninstall-1f.exe",
                                     "C:\\windows\\system32\\ping.exe");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "@echo off\n"
            "chcp 65001 >nul 2>&1\n"
            "setlocal DisableDelayedExpansion\n"
            "set retries=0\n"
            ":retry\n"
            "del /f /q \"%~dp0hollowmere-uninstall-1f.exe\" >nul 2>&1\n"
            "if not exist \"%~dp0hollowmere-uninstall-1f.exe\" goto deleted\n"
            "set /a retries+=1\n"
            "if %retries% GEQ 30 exit /b 1\n"
            "\"C:\\windows\\system32\\ping.exe\" -n 2 127.0.0.1 >nul\n"
            "goto retry\n"
            ":deleted\n"
            "del /f /q \"%~f0\" >nul 2>&1\n");
}

TEST(CleanupScript, DoublesPercentSignsSoNothingIsExpanded) {
  auto script = composeCleanupScript("C:\\T\\100%PATH%.exe", "C:\\sys%32\\ping.exe");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\"%~dp0100%%PATH%%.exe\""), std::string::npos) << *script;
  EXPECT_NE(script->find("\"C:\\sys%%32\\ping.exe\" -n 2"), std::string::npos) << *script;
}

TEST(CleanupScript, ItsTargetIsReadBackOnlyFromAWholeScript) {
  const char* ping = "C:\\windows\\system32\\ping.exe";
  for (const char* name : {"hollowmere-uninstall-1f.exe", "100%PATH%.exe", "hollowmere-update-x.exe"}) {
    auto script = composeCleanupScript(std::string("C:\\T\\") + name, ping);
    ASSERT_TRUE(script);
    EXPECT_EQ(cleanupScriptTargetName(*script, ping), std::optional<std::string>(name));
    EXPECT_EQ(cleanupScriptTargetName(script->substr(0, script->size() - 1), ping), std::nullopt) << name;
    EXPECT_EQ(cleanupScriptTargetName(script->substr(0, script->size() / 2), ping), std::nullopt) << name;
    EXPECT_EQ(cleanupScriptTargetName(*script, "C:\\other\\ping.exe"), std::nullopt) << name;
  }
  EXPECT_EQ(cleanupScriptTargetName("", ping), std::nullopt);
  EXPECT_TRUE(isCleanupScriptName("hollowmere-cleanup-0123456789abcdef.cmd"));
  for (const char* other : {"hollowmere-cleanup-.cmd", "hollowmere-cleanup-1A.cmd", "hollowmere-cleanup-1a.exe",
                            "hollowmere-cleanup-0123456789abcdef0.cmd"}) {
    EXPECT_FALSE(isCleanupScriptName(other)) << other;
  }
}

TEST(CleanupScript, RefusesWhatWouldEndAQuotedArgumentOrALine) {
  const char* ping = "C:\\windows\\system32\\ping.exe";
  for (const char* target : {"C:\\T\\a\"b.exe", "C:\\T\\a\nb.exe", "C:\\T\\a\rb.exe", "C:\\T\"x\\a.exe",
                             "C:\\T\\"}) {
    auto script = composeCleanupScript(target, ping);
    ASSERT_FALSE(script) << target;
    EXPECT_EQ(script.error(), Error::InvalidPath);
  }
  auto badPing = composeCleanupScript("C:\\T\\a.exe", "C:\\w\"\\ping.exe");
  ASSERT_FALSE(badPing);
  EXPECT_EQ(badPing.error(), Error::InvalidPath);
}

}  // namespace
}  // namespace hm
