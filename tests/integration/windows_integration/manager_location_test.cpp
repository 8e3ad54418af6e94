// Which copy of the uninstall manager is running, decided from its own path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extractor/integration/windows_integration/manager_location.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::MemoryFileSystem;

TEST(ManagerLocation, DerivesTheRootFromEitherCopy) {
  MemoryFileSystem fs;
  fs.addFile("C:\\L\\id\\stable\\uninstall.exe", "x");
  fs.addFile("C:\\L\\id\\stable\\UNINSTALL.EXE", "x");
  fs.addFile("C:\\L\\id\\stable\\app\\Resources\\uninstall", "x");
  fs.addFile("C:\\L\\id\\stable\\APP\\resources\\Uninstall", "x");

  struct Case {
    const char* ownPath;
    // Matters only for the copy below app: that path yields its root with true and is refused with
    // false, while uninstall.exe is accepted with either.
    bool allowBundled;
    std::optional<std::string> root;  // nullopt: refused
    bool bundled;
  };
  const Case cases[] = {
      {"C:\\L\\id\\stable\\uninstall.exe", false, "C:\\L\\id\\stable", false},
      {"C:\\L\\id\\stable\\UNINSTALL.EXE", false, "C:\\L\\id\\stable", false},
      {"C:\\L\\id\\stable\\uninstall.exe", true, "C:\\L\\id\\stable", false},
      {"C:\\L\\id\\stable\\app\\Resources\\uninstall", true, "C:\\L\\id\\stable", true},
      {"C:\\L\\id\\stable\\APP\\resources\\Uninstall", true, "C:\\L\\id\\stable", true},
      {"C:\\L\\id\\stable\\app\\Resources\\uninstall", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto location = resolveManagerInstallRoot(c.ownPath, c.allowBundled, fs);
    // A refused case has no value to read, so it must leave the loop body before the checks on
    // installRoot.
    if (!c.root) {
      ASSERT_FALSE(location) << c.ownPath;
      EXPECT_EQ(location.error(), Error::InvalidUninstallLocation);
      continue;
    }
    ASSERT_TRUE(location) << c.ownPath << ": " << errorName(location.error());
    EXPECT_EQ(location->installRoot, *c.root) << c.ownPath;
    EXPECT_EQ(location->isBundledCopy, c.bundled) << c.ownPath;
  }
}

TEST(ManagerLocation, RefusesOtherNamesFoldersLinksAndMissingFiles) {
  MemoryFileSystem fs;
  fs.addFile("C:\\L\\id\\stable\\uninstall-copy.exe", "x");
  fs.addFile("C:\\L\\id\\stable\\bin\\Resources\\uninstall", "x");
  fs.addFile("C:\\L\\id\\stable\\app\\Other\\uninstall", "x");
  fs.addFile("C:\\L\\id\\stable\\app\\Resources\\uninstall.exe.bak", "x");
  fs.addDirectory("C:\\L\\id\\stable\\folder\\uninstall.exe");
  fs.addFile("C:\\L\\id\\stable\\real.exe", "x");
  // Seen from the folder "linked", the target resolves to the existing real.exe, so the refusal is
  // for the link itself and not for a dangling target.
  fs.addSymlink("C:\\L\\id\\stable\\linked\\uninstall.exe", "..\\real.exe", false);
  fs.addFile("C:\\Resources\\uninstall", "x");
  for (const char* ownPath : {
           "C:\\L\\id\\stable\\uninstall-copy.exe",
           "C:\\L\\id\\stable\\bin\\Resources\\uninstall",
           "C:\\L\\id\\stable\\app\\Other\\uninstall",
           "C:\\L\\id\\stable\\app\\Resources\\uninstall.exe.bak",
           "C:\\L\\id\\stable\\folder\\uninstall.exe",
           "C:\\L\\id\\stable\\linked\\uninstall.exe",
           "C:\\L\\id\\stable\\missing\\uninstall.exe",
           "C:\\Resources\\uninstall",
       }) {
    // The bundled layout is allowed throughout, so no path here is refused merely because of that
    // flag.
    auto location = resolveManagerInstallRoot(ownPath, true, fs);
    ASSERT_FALSE(location) << ownPath;
    EXPECT_EQ(location.error(), Error::InvalidUninstallLocation) << ownPath;
  }
}

}  // namespace
}  // namespace hm
