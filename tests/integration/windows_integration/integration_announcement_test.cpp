// The announcement that ends Windows integration, against the in-memory file system: a
// failure at any step takes back the shortcuts this run wrote, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/integration/windows_integration/integration_announcement.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

// Runs announceInstall with shell callbacks that act on an in-memory file system instead of
// Windows. SetUp wires the callbacks to the fixture's own fields, so a test first sets
// failingShortcut or registration, then calls announce(), then looks at which paths are left in
// fs. The callbacks also check the target, working directory and install paths they are handed, so
// a wrong argument shows up in whichever test triggers the call.
class IntegrationAnnouncement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.addDirectory("C:\\desk");
    fs.addDirectory("C:\\menu");
    manifest.desktop_shortcut = "C:\\desk\\App.lnk";
    manifest.start_menu_shortcut = "C:\\menu\\App.lnk";
    machine.shell.createShortcut = [this](std::string_view shortcut, std::string_view target,
                                           std::string_view workingDirectory,
                                           std::string_view) -> Status {
      EXPECT_EQ(target, "C:\\r\\app\\bin\\launcher.exe");
      EXPECT_EQ(workingDirectory, "C:\\r\\app\\bin");
      // The count rises before it is compared, so shortcuts are numbered from 1 and the default
      // failingShortcut of 0 matches none. With 2, the first call adds its file and the second
      // returns the error before reaching addFile.
      if (++shortcutsWritten == failingShortcut) return fail(Error::WindowsCommandFailed);
      fs.addFile(shortcut, "lnk");
      return {};
    };
    machine.shell.registerEntry = [this](const UninstallManifest&, std::string_view appDir,
                                          std::string_view uninstallExe) -> Status {
      EXPECT_EQ(appDir, "C:\\r\\app");
      EXPECT_EQ(uninstallExe, "C:\\r\\uninstall.exe");
      return registration;
    };
  }

  Status announce() {
    return announceInstall(machine, manifest, "C:\\r\\app", "C:\\r\\uninstall.exe",
                           "C:\\r\\app\\bin\\launcher.exe");
  }

  // Must be declared before machine, which is initialised from it: members are initialised in
  // declaration order.
  test::MemoryFileSystem fs;
  UninstallManifest manifest;
  Machine machine{fs, {}, {}, {}};
  int shortcutsWritten = 0;
  int failingShortcut = 0;
  // Left at its default this counts as success, which the first test relies on.
  Status registration;
};

TEST_F(IntegrationAnnouncement, BothShortcutsStayWhenTheEntryIsRegistered) {
  EXPECT_TRUE(announce());
  EXPECT_TRUE(fs.exists(manifest.desktop_shortcut));
  EXPECT_TRUE(fs.exists(manifest.start_menu_shortcut));
}

TEST_F(IntegrationAnnouncement, AFailedRegistrationTakesBackBothShortcuts) {
  registration = fail(Error::AccessDenied);
  Status status = announce();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::AccessDenied);
  EXPECT_FALSE(fs.exists(manifest.desktop_shortcut));
  EXPECT_FALSE(fs.exists(manifest.start_menu_shortcut));
  // Only the link files are taken back; the folder that held one stays.
  EXPECT_TRUE(fs.exists("C:\\desk"));
}

TEST_F(IntegrationAnnouncement, AFailedSecondShortcutTakesBackTheFirstAndLeavesAFolderInItsPlace) {
  failingShortcut = 2;
  fs.addDirectory(manifest.start_menu_shortcut);  // not this run's: never removed
  Status status = announce();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::WindowsCommandFailed);
  EXPECT_FALSE(fs.exists(manifest.desktop_shortcut));
  EXPECT_TRUE(fs.exists(manifest.start_menu_shortcut));
}

}  // namespace
}  // namespace hm
