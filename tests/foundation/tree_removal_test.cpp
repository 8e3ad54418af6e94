/*
 * Holds the threaded tree removal to the behaviour of the plain one. Both run on identical
 * in-memory trees with the same failure injected, and must end with the same outcome, leave no
 * handle open and spare the file behind the link.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extractor/foundation/tree_removal.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::FsOp;
using test::MemoryFileSystem;

// A tree of folders and files, a link to a folder outside it (deleted, never entered) and
// a file outside that must survive.
void layOut(MemoryFileSystem& fs) {
  fs.addDirectory("C:\\root\\tree");
  for (int d = 0; d < 6; ++d) {
    // Six folders of 25 files and one top.txt make 156 files, enough to give several threads work.
    for (int f = 0; f < 25; ++f) {
      fs.addFile("C:\\root\\tree\\d" + std::to_string(d) + "\\sub\\f" + std::to_string(f), "x");
    }
    fs.addFile("C:\\root\\tree\\d" + std::to_string(d) + "\\top.txt", "y");
  }
  fs.addDirectory("C:\\outside");
  fs.addFile("C:\\outside\\keep.txt", "keep");
  fs.addSymlink("C:\\root\\tree\\d2\\link", "C:\\outside", true, true);
}

std::string outcomeOf(const Status& status) { return status ? "ok" : std::string(errorName(status.error())); }

TEST(TreeRemoval, DeletesWhatRemoveTreeDeletesAndFailsAsItDoes) {
  struct Case {
    const char* what;
    std::optional<FsOp> op;
    int skip;
    Error error;
  };
  const Case cases[] = {
      {"nothing fails", std::nullopt, 0, Error::Unexpected},
      {"a file deletion fails", FsOp::remove, 40, Error::AccessDenied},
      {"the first deletion fails", FsOp::remove, 0, Error::NoSpaceLeft},
      {"a listing fails", FsOp::listDirectory, 3, Error::AccessDenied},
      {"a folder cannot be opened", FsOp::openDirectory, 4, Error::AccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    // The plain run comes first because it sets the outcome that the threaded run is compared
    // with.
    for (bool threaded : {false, true}) {
      MemoryFileSystem fs;
      layOut(fs);
      auto root = fs.openDirectory(FileHandle{}, "C:\\root").value();
      // c.skip calls of this kind succeed before one fails; 0 fails the first.
      if (c.op) fs.injectFailure(*c.op, c.error, c.skip);
      Status removed = threaded ? removeTreeOnThreads(fs, root, "tree", 4) : removeTree(fs, root, "tree");
      fs.close(root);
      if (!threaded) expected = outcomeOf(removed);
      EXPECT_EQ(outcomeOf(removed), expected) << threaded;
      EXPECT_EQ(fs.fileContent("C:\\outside\\keep.txt"), std::optional<std::string>("keep"));
      EXPECT_EQ(fs.openHandleCount(), 0u);
      if (!c.op) {
        EXPECT_FALSE(fs.exists("C:\\root\\tree"));
      }
    }
    // Without this, an injected failure that never struck would pass unnoticed, as two runs ending
    // in "ok" agree too.
    if (c.op) {
      EXPECT_EQ(expected, errorName(c.error));
    }
  }
}

TEST(TreeRemoval, AFileOrAMissingNameIsHandledLikeRemoveTree) {
  MemoryFileSystem fs;
  fs.addFile("C:\\root\\file.txt", "x");
  auto root = fs.openDirectory(FileHandle{}, "C:\\root").value();
  EXPECT_TRUE(removeTreeOnThreads(fs, root, "file.txt", 4));
  EXPECT_FALSE(fs.exists("C:\\root\\file.txt"));
  // The name is gone after the first call, so the second must fail.
  EXPECT_EQ(outcomeOf(removeTreeOnThreads(fs, root, "file.txt", 4)), "FileNotFound");
  fs.close(root);
}

}  // namespace
}  // namespace hm
