// The shell folders made before the shortcuts go in.
#include <gtest/gtest.h>

#include "extractor/integration/windows_integration/windows_integration.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

TEST(ShellFolders, CreatingTheChainKeepsWhatStandsForAFolder) {
  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\Users\\u");
  fs.addDirectory("D:\\Moved desktop");
  fs.addSymlink("C:\\Users\\u\\Desktop", "D:\\Moved desktop", true, true);
  fs.addFile("C:\\Users\\u\\Blocked", "a file");

  // A junction for the desktop is the desktop: nothing is made in its place.
  EXPECT_TRUE(createFolderChain(fs, "C:\\Users\\u\\Desktop"));
  EXPECT_EQ(fs.kindOf("C:\\Users\\u\\Desktop"), FileKind::symlink);

  EXPECT_TRUE(createFolderChain(fs, "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"));
  EXPECT_EQ(fs.kindOf("C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"),
            FileKind::directory);

  EXPECT_EQ(createFolderChain(fs, "C:\\Users\\u\\Blocked").error(), Error::NotDir);
  EXPECT_EQ(createFolderChain(fs, "C:\\Users\\u\\Blocked\\Programs").error(), Error::NotDir);
}

}  // namespace
}  // namespace hm
