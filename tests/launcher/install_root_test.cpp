/*
 * Checks the launcher's rules for install paths and names; the paths are plain text and no test
 * creates a file. resolveLauncherInstallRoot takes the executable path, an identifier and a
 * channel, and gives the folder above app\bin in its original spelling or an error. The later
 * tests cover the rules for segments, root names and channels, and the helpers that cut off the
 * executable name and append the version.json path.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_names.h"
#include "launcher/launcher_paths.h"

namespace {

using namespace hm::launcher;

struct RootCase {
  const char* exePath;
  const char* root;  // nullptr: InvalidInstallLocation
};

// The accepted shape is parent, X, root, app, bin, launcher.exe. The root name need not equal the
// channel: canary and "custom root" pass although the channel given is stable.
TEST(InstallRoot, DerivesOnlyTheExactShape) {
  const RootCase cases[] = {
      {R"(C:\Users\u\AppData\Local\X\stable\app\bin\launcher.exe)", R"(C:\Users\u\AppData\Local\X\stable)"},
      {R"(C:\X\canary\app\bin\launcher.exe)", R"(C:\X\canary)"},
      {R"(C:/X/custom root/app/bin/launcher.exe)", "C:/X/custom root"},
      {R"(\\server\share\X\stable\app\bin\launcher.exe)", R"(\\server\share\X\stable)"},
      {R"(\\?\C:\X\stable\app\bin\launcher.exe)", R"(\\?\C:\X\stable)"},
      // A local-device path counts as absolute, but its "." component is refused.
      {R"(\\.\C:\X\stable\app\bin\launcher.exe)", nullptr},
      {R"(\X\stable\app\bin\launcher.exe)", R"(\X\stable)"},
      // Empty components are tolerated.
      {R"(C:\X\stable\app\\bin\launcher.exe)", R"(C:\X\stable)"},
      // Names are matched byte-exact.
      {R"(C:\X\stable\app\Bin\launcher.exe)", nullptr},
      {R"(C:\X\stable\App\bin\launcher.exe)", nullptr},
      {R"(C:\X\stable\app\bin\Launcher.exe)", nullptr},
      {R"(C:\x\stable\app\bin\launcher.exe)", nullptr},
      {R"(C:\X\stable\app\bin\launcher.exe.bak)", nullptr},
      {R"(C:\X\stable\app\bin\main.exe)", nullptr},
      // Relative and drive-relative paths, dot components.
      {R"(X\stable\app\bin\launcher.exe)", nullptr},
      {R"(C:X\stable\app\bin\launcher.exe)", nullptr},
      {R"(C:\X\stable\app\bin\.\launcher.exe)", nullptr},
      {R"(C:\X\y\..\stable\app\bin\launcher.exe)", nullptr},
      // The identifier folder must itself have a parent.
      {R"(X\stable\app\bin\launcher.exe)", nullptr},
      {R"(\\server\X\stable\app\bin\launcher.exe)", nullptr},
      // Bad root names.
      {R"(C:\X\stable.\app\bin\launcher.exe)", nullptr},
      {R"(C:\X\stable \app\bin\launcher.exe)", nullptr},
      {R"(C:\X\st%able\app\bin\launcher.exe)", nullptr},
      {R"(C:\X\st|able\app\bin\launcher.exe)", nullptr},
      {R"(C:\X\app\bin\launcher.exe)", nullptr},
  };
  for (const auto& c : cases) {
    // Identifier and channel are valid and fixed, so a failure can come from the path alone.
    auto root = resolveLauncherInstallRoot(c.exePath, "X", "stable");
    if (c.root) {
      ASSERT_TRUE(root) << c.exePath;
      EXPECT_EQ(*root, c.root) << c.exePath;
    } else {
      // The message is evaluated only when the assertion fails, which is when root holds a value
      // to print.
      ASSERT_FALSE(root) << c.exePath << " gave " << *root;
      EXPECT_EQ(root.error(), LauncherError::InvalidInstallLocation) << c.exePath;
    }
  }
}

TEST(InstallRoot, ChecksTheIdentityFirst) {
  // A well-placed path, so the errors below must come from the identifier or the channel.
  const char* exe = R"(C:\X\stable\app\bin\launcher.exe)";
  EXPECT_EQ(resolveLauncherInstallRoot(exe, "X", "nightly").error(), LauncherError::InvalidInstallIdentity);
  EXPECT_EQ(resolveLauncherInstallRoot(exe, "", "stable").error(), LauncherError::InvalidInstallIdentity);
  EXPECT_EQ(resolveLauncherInstallRoot(exe, "a\\b", "stable").error(), LauncherError::InvalidInstallIdentity);
  // The path and the identifier are both bad here; getting the identity error shows which check
  // comes first.
  EXPECT_EQ(resolveLauncherInstallRoot("relative", "..", "dev").error(), LauncherError::InvalidInstallIdentity);
}

TEST(LauncherNames, SegmentRootNameAndChannelRules) {
  EXPECT_TRUE(isValidPathSegment("a"));
  // A segment may be 256 bytes long and no longer.
  EXPECT_TRUE(isValidPathSegment(std::string(256, 'a')));
  EXPECT_FALSE(isValidPathSegment(std::string(257, 'a')));
  // Bytes above 0x7F are allowed, so UTF-8 names pass, while the control characters 0x1F and 0x7F
  // in the next list do not.
  EXPECT_TRUE(isValidPathSegment("caf\xC3\xA9"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\x1f", "a\x7f"}) EXPECT_FALSE(isValidPathSegment(bad)) << bad;
  EXPECT_FALSE(isValidPathSegment(std::string("a\0b", 3)));
  EXPECT_TRUE(isValidInstallRootName("stable"));
  // A space or dot is refused only at the end of a root name, not inside it.
  EXPECT_TRUE(isValidInstallRootName("my root.v2"));
  // The last entry shows that the dot-dot rule for segments holds for root names too.
  for (const char* bad : {"a ", "a.", "a\"", "a%", "a*", "a:", "a<", "a>", "a?", "a|", ".."}) {
    EXPECT_FALSE(isValidInstallRootName(bad)) << bad;
  }
  EXPECT_TRUE(isKnownChannel("stable") && isKnownChannel("canary") && isKnownChannel("dev"));
  EXPECT_FALSE(isKnownChannel("Stable") || isKnownChannel("nightly") || isKnownChannel(""));
}

TEST(LauncherPaths, FolderAndBundlePathsKeepDotDotLiterally) {
  EXPECT_EQ(launcherFolderOf(R"(C:\a\bin\launcher.exe)").value(), R"(C:\a\bin)");
  // Without a separator there is no folder to return, which is an error and not an empty string.
  EXPECT_EQ(launcherFolderOf("launcher.exe").error(), LauncherError::InvalidExePath);
  EXPECT_EQ(buildVersionJsonPath(R"(C:\a\bin)"), R"(C:\a\bin\..\Resources\version.json)");
  // The folder already ends in a backslash, so no second one is added.
  EXPECT_EQ(buildVersionJsonPath("C:\\"), R"(C:\..\Resources\version.json)");
}

}  // namespace
