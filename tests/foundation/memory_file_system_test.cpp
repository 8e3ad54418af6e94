// The in-memory file system behaves as the product expects of Windows where the archive
// and update tests rely on it: links below a folder handle are never followed.

#include "tests/support/memory_file_system.h"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(MemoryFileSystemTest, LinksBelowAHandleAreOpenedAsThemselves) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\outside\\secret", "s");
  fs.addSymlink("C:\\root\\dirlink", "..\\outside", true);
  fs.addSymlink("C:\\root\\junction", "C:\\outside", true, true);
  fs.addSymlink("C:\\root\\filelink", "C:\\outside\\secret", false);
  auto root = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(root);

  for (const char* link : {"dirlink", "junction"}) {
    auto opened = fs.openDirectory(*root, link, {.listing = true});
    ASSERT_TRUE(opened) << link;
    EXPECT_EQ(fs.stat(*opened)->kind, FileKind::symlink) << link;
    EXPECT_EQ(fs.openFile(*opened, "secret").error(), Error::FileNotFound) << link;
    EXPECT_FALSE(fs.createFile(*opened, "planted")) << link;
    fs.close(*opened);
  }
  EXPECT_EQ(fs.openDirectory(*root, "filelink").error(), Error::NotDir);
  auto file = fs.openFile(*root, "filelink");
  ASSERT_TRUE(file);
  EXPECT_EQ(fs.stat(*file)->kind, FileKind::symlink);
  fs.close(*file);
  EXPECT_EQ(fs.statAt(*root, "dirlink")->kind, FileKind::symlink);
  EXPECT_EQ(*fs.readSymlink(*root, "dirlink"), "..\\outside");
  EXPECT_EQ(fs.createFile(*root, "filelink").error(), Error::PathAlreadyExists);

  // An absolute path's folders are followed, as Windows does.
  auto through = fs.openFile({}, "C:\\root\\dirlink\\secret");
  ASSERT_TRUE(through);
  fs.close(*through);
  fs.close(*root);
  EXPECT_EQ(fs.openHandleCount(), 0u);
  EXPECT_EQ(fs.namesIn("C:\\outside"), std::vector<std::string>{"secret"});
}

TEST(MemoryFileSystemTest, HardLinksRenamesAndSharing) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\r\\a", "A");
  auto root = fs.openDirectory({}, "C:\\r");
  auto a = fs.openFile(*root, "a", {.share = shareRead});
  ASSERT_TRUE(root && a);
  ASSERT_TRUE(fs.createHardLink(*a, *root, "b"));
  EXPECT_TRUE(fs.sameFile("C:\\r\\a", "C:\\R\\B"));
  EXPECT_EQ(fs.stat(*a)->linkCount, 2u);
  // Opened without delete sharing: neither renamed nor removed.
  EXPECT_EQ(fs.remove(*root, "a").error(), Error::FileBusy);
  EXPECT_EQ(fs.openFile(*root, "b", {.access = FileAccess::write}).error(), Error::FileBusy);
  fs.close(*a);
  fs.addFile("C:\\r\\c", "C");
  EXPECT_EQ(fs.rename(*root, "a", *root, "c", false).error(), Error::PathAlreadyExists);
  ASSERT_TRUE(fs.rename(*root, "a", *root, "c", true));
  EXPECT_EQ(fs.namesIn("C:\\r"), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(fs.sameFile("C:\\r\\b", "C:\\r\\c"));
  // A change of letter case alone renames the entry.
  ASSERT_TRUE(fs.rename(*root, "c", *root, "C", false));
  EXPECT_EQ(fs.namesIn("C:\\r"), (std::vector<std::string>{"b", "C"}));
  fs.close(*root);
}

}  // namespace
}  // namespace hm
