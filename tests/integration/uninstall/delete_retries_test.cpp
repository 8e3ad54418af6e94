// Deletions retried while a file is still held open by a process that is exiting.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "extractor/integration/uninstall/delete_retries.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::FsOp;
using test::MemoryFileSystem;

// Drives tree and file deletion against an in-memory file system whose removals fail on demand, so
// tries and waits are checked without real sleeping. Each test passes a retry policy through the
// recorder, which swaps its pause for one that notes the milliseconds. That pause captures the
// recorder's address, so the recorder must outlive the policy.
struct Recorder {
  std::vector<std::uint32_t> pauses;
  RetryPolicy policy(RetryPolicy base) {
    base.pause = [this](std::uint32_t ms) { pauses.push_back(ms); };
    return base;
  }
};

class DeleteRetries : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.addFile("C:\\root\\app\\bin\\launcher.exe", "l");
    fs.addFile("C:\\root\\app\\Resources\\version.json", "{}");
    fs.addFile("C:\\root\\update.bat", "b");
    auto opened = openDirectoryOwned(fs, FileHandle{}, "C:\\root");
    ASSERT_TRUE(opened);
    root = std::move(*opened);
  }
  MemoryFileSystem fs;
  // Declared after the file system, so it is destroyed first, while the file system it was opened
  // on still exists.
  UniqueFileHandle root;
  Recorder recorder;
};

TEST_F(DeleteRetries, TreeDeletionSucceedsAtTheFirstTryThatWorks) {
  fs.injectFailure(FsOp::remove, Error::FileBusy, 0);
  fs.injectFailure(FsOp::remove, Error::FileBusy, 0);
  EXPECT_TRUE(deleteTreeWithRetries(fs, root.get(), "app", recorder.policy(treeDeletionRetries({}))));
  EXPECT_FALSE(fs.exists("C:\\root\\app"));
  // Two queued failures use up tries one and two; the third works, so there are two pauses and
  // none after success.
  EXPECT_EQ(recorder.pauses, (std::vector<std::uint32_t>{500, 500}));
}

TEST_F(DeleteRetries, TreeDeletionGivesUpAfterSixtyTriesWithTheLastError) {
  fs.failAlways(FsOp::remove, Error::AccessDenied);
  Status status = deleteTreeWithRetries(fs, root.get(), "app", recorder.policy(treeDeletionRetries({})));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::AccessDenied);
  // Sixty tries have 59 gaps between them, 29.5 seconds in all. Parentheses matter: braces would
  // build a two-element vector of 59 and 500.
  EXPECT_EQ(recorder.pauses, std::vector<std::uint32_t>(59, 500));
  fs.clearFailures();
  EXPECT_TRUE(fs.exists("C:\\root\\app\\bin\\launcher.exe"));
}

TEST_F(DeleteRetries, FileDeletionGivesUpAfterTwentyTriesWithTheLastError) {
  fs.failAlways(FsOp::remove, Error::FileBusy);
  Status status = deleteFileWithRetries(fs, root.get(), "update.bat",
                                        recorder.policy(fileDeletionRetries({})));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::FileBusy);
  EXPECT_EQ(recorder.pauses, std::vector<std::uint32_t>(19, 250));
  fs.clearFailures();
  EXPECT_TRUE(fs.exists("C:\\root\\update.bat"));
}

TEST_F(DeleteRetries, AnEntryAlreadyGoneCountsAsRemovedWithoutRetrying) {
  EXPECT_TRUE(deleteTreeWithRetries(fs, root.get(), "self-extraction",
                                    recorder.policy(treeDeletionRetries({}))));
  EXPECT_TRUE(deleteFileWithRetries(fs, root.get(), "missing.bat", recorder.policy(fileDeletionRetries({}))));
  // The file does exist here, so success can come only from NotDir being taken as already gone.
  fs.injectFailure(FsOp::remove, Error::NotDir);
  EXPECT_TRUE(deleteFileWithRetries(fs, root.get(), "update.bat", recorder.policy(fileDeletionRetries({}))));
  EXPECT_TRUE(recorder.pauses.empty());
}

TEST_F(DeleteRetries, TreeDeletionNeverEntersALink) {
  fs.addFile("C:\\outside\\keep.txt", "k");
  // The link sits inside the deleted tree, so following it would delete keep.txt outside.
  fs.addSymlink("C:\\root\\app\\data", "C:\\outside", true, true);
  EXPECT_TRUE(deleteTreeWithRetries(fs, root.get(), "app", recorder.policy(treeDeletionRetries({}))));
  EXPECT_FALSE(fs.exists("C:\\root\\app"));
  EXPECT_TRUE(fs.exists("C:\\outside\\keep.txt"));
}

}  // namespace
}  // namespace hm
