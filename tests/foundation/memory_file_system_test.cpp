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

// A process cut at its k-th mutating operation: that one and every later one fail and
// change nothing, reads still answer, and what it held goes with it.
TEST(MemoryFileSystemTest, ACutProcessChangesNothingFromItsCutOn) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\r\\old", "old");
  auto root = fs.openDirectory({}, "C:\\r");
  ASSERT_TRUE(root);
  fs.startCounting(2);
  ASSERT_TRUE(fs.makeDirectory(*root, "made"));                        // 0
  auto lock = fs.createFile(*root, "lock", {.mode = CreateMode::openOrCreate});  // 1
  ASSERT_TRUE(lock);
  ASSERT_TRUE(*fs.tryLockExclusive(*lock));
  EXPECT_EQ(fs.rename(*root, "old", *root, "new", false).error(), Error::Unexpected);  // 2
  EXPECT_EQ(fs.remove(*root, "old").error(), Error::Unexpected);      // 3: an undo lands no more
  EXPECT_EQ(fs.machineChange("reg add").error(), Error::Unexpected);  // 4
  EXPECT_TRUE(fs.cutReached());
  EXPECT_EQ(fs.mutationCount(), 5u);
  EXPECT_EQ(fs.fileContent("C:\\r\\old"), "old");
  EXPECT_EQ(fs.namesIn("C:\\r"), (std::vector<std::string>{"lock", "made", "old"}));

  fs.dropAllHandles();
  fs.stopCutting();
  EXPECT_EQ(fs.openHandleCount(), 0u);
  auto again = fs.openFile({}, "C:\\r\\lock");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*fs.tryLockExclusive(*again)) << "the dead process's lock went with it";
  fs.close(*again);
}

// At a power cut the names stay as they were, but a file's data is only what its last
// flush put on disk.
TEST(MemoryFileSystemTest, APowerCutLosesWhatWasNotFlushed) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\r\\kept", "laid out");
  fs.addFile("C:\\r\\target", "old document");
  auto root = fs.openDirectory({}, "C:\\r");
  ASSERT_TRUE(root);
  fs.startCounting(9, test::CutForm::powerCut);
  auto write = [&](std::string_view name, std::string_view text, bool flush) {
    auto file = fs.createFile(*root, name, {.mode = CreateMode::truncateOrCreate});
    ASSERT_TRUE(file);
    ASSERT_TRUE(writeText(fs, *file, text));
    if (flush) ASSERT_TRUE(fs.flush(*file));
    fs.close(*file);
  };
  write("flushed", "on disk", true);           // 0-2
  write("written", "in the cache", false);     // 3-4
  write("kept", "changed, not flushed", false);  // 5-6
  write("temp", "new document", false);        // 7-8
  EXPECT_FALSE(fs.rename(*root, "temp", *root, "target", true));  // 9: the cut
  EXPECT_EQ(fs.fileContent("C:\\r\\flushed"), "on disk");
  EXPECT_EQ(fs.fileContent("C:\\r\\written"), "");
  EXPECT_EQ(fs.fileContent("C:\\r\\kept"), "laid out");
  EXPECT_EQ(fs.fileContent("C:\\r\\temp"), "");
  EXPECT_EQ(fs.fileContent("C:\\r\\target"), "old document");
  fs.close(*root);
}

TEST(MemoryFileSystemTest, ASnapshotPutsEveryDriveBackWithItsHardLinks) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\r\\a", "A");
  fs.addHardLink("C:\\r\\a", "C:\\r\\b");
  fs.addFile("D:\\x", "X");
  auto taken = fs.snapshot();
  fs.removeEntry("C:\\r\\a");
  fs.addFile("C:\\r\\c", "C");
  fs.restore(*taken);
  fs.restore(*taken);
  EXPECT_EQ(fs.namesIn("C:\\r"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs.sameFile("C:\\r\\a", "C:\\r\\b"));
  EXPECT_FALSE(fs.sameFile("C:\\r\\a", "C:\\r\\c"));
  EXPECT_EQ(fs.fileContent("D:\\x"), "X");
  const auto tree = fs.treeBelow("C:\\r");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1].path, "b");
  EXPECT_EQ(tree[1].content, "A");
}

}  // namespace
}  // namespace hm
