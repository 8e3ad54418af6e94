// The removal phase of an uninstall against the in-memory file system: every step is
// tried whatever the others gave, and the first error in their order is the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/integration/uninstall/uninstall_removal.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::FsOp;
using test::MemoryFileSystem;

// Runs the removal phase with commands, shortcut removals and pauses replaced by lambdas that
// record into the fixture, while file deletions act on an in-memory file system. A test first sets
// the failing operation, the task's presence or a file error, then calls remove() and compares its
// status with the records. The lambdas capture the fixture, so they are valid only during its
// lifetime.
class UninstallRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.addFile("C:\\root\\app\\bin\\launcher.exe", "l");
    fs.addFile("C:\\root\\self-extraction\\recipe.json", "{}");
    fs.addFile("C:\\root\\update.bat", "b");
    auto opened = openDirectoryOwned(fs, FileHandle{}, "C:\\root");
    ASSERT_TRUE(opened);
    root = std::move(*opened);
    machine.tools.run = [this](std::string_view operation, std::span<const std::string>) -> Status {
      // Recorded before the failure is decided, so a failed command still appears in the list.
      operations.emplace_back(operation);
      if (operation == failingOperation) return fail(Error::WindowsCommandFailed);
      return {};
    };
    machine.tools.runQuietly = [](std::span<const std::string>, std::string_view) -> Result<bool> {
      return true;
    };
    machine.shell.removeShortcut = [this](std::string_view shortcut, std::string_view launcher,
                                           std::string_view) -> Status {
      removedShortcuts.emplace_back(shortcut);
      // The lambda returns a Status, so a fatal ASSERT, which needs a void function, would not
      // compile here.
      EXPECT_EQ(launcher, "C:\\root\\app\\bin\\launcher.exe");
      return {};
    };
    machine.pause = [this](std::uint32_t ms) { pauses.push_back(ms); };
    task = {"C:\\windows\\system32\\schtasks.exe", "hollowmere-update", true};
    shortcuts = {{"C:\\desk\\App.lnk"}, {"C:\\menu\\App.lnk"}};
  }

  Status remove() { return removeInstalledFiles(machine, root.get(), task, "C:\\root\\app", shortcuts); }

  MemoryFileSystem fs;
  UniqueFileHandle root;
  // Initialized from the file system, which must therefore stay declared above it.
  Machine machine{fs, {}, {}, {}};
  LegacyUpdateTask task;
  ShortcutsToRemove shortcuts;
  std::string failingOperation;
  std::vector<std::string> operations;
  std::vector<std::string> removedShortcuts;
  std::vector<std::uint32_t> pauses;
};

TEST_F(UninstallRemoval, AFailedTaskRemovalStillRemovesEverythingAndIsTheResult) {
  failingOperation = "delete-legacy-update-task";
  Status status = remove();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::WindowsCommandFailed);
  // The order counts: the task is deleted before the processes are stopped, and its failure does
  // not prevent the stop.
  EXPECT_EQ(operations, (std::vector<std::string>{"delete-legacy-update-task", "terminate-app-processes"}));
  EXPECT_FALSE(fs.exists("C:\\root\\app"));
  EXPECT_FALSE(fs.exists("C:\\root\\self-extraction"));
  EXPECT_FALSE(fs.exists("C:\\root\\update.bat"));
  EXPECT_EQ(removedShortcuts, (std::vector<std::string>{"C:\\desk\\App.lnk", "C:\\menu\\App.lnk"}));
}

TEST_F(UninstallRemoval, FilesHeldToTheEndGiveTheirErrorAfterEveryRetryWithoutWaiting) {
  failingOperation = "terminate-app-processes";  // only a warning
  fs.failAlways(FsOp::remove, Error::FileBusy);
  Status status = remove();
  ASSERT_FALSE(status);
  // The stop runs before the deletions, so if its failure counted, the first error would be
  // WindowsCommandFailed instead.
  EXPECT_EQ(status.error(), Error::FileBusy);
  // 59 pauses between the tries of each tree, 19 for the file; no pause after a failed stop.
  EXPECT_EQ(pauses.size(), 59u + 59u + 19u);
  // Both shortcuts are still removed although every file deletion failed.
  EXPECT_EQ(removedShortcuts.size(), 2u);
  fs.clearFailures();
  EXPECT_TRUE(fs.exists("C:\\root\\app\\bin\\launcher.exe"));
  EXPECT_TRUE(fs.exists("C:\\root\\update.bat"));
}

TEST_F(UninstallRemoval, AnAbsentTaskIsLeftAloneAndAStoppedAppIsGivenTimeToExit) {
  task.present = false;
  EXPECT_TRUE(remove());
  EXPECT_EQ(operations, (std::vector<std::string>{"terminate-app-processes"}));
  // Deletions succeed at their first try and add no pauses, so this single 500 is the wait after
  // the successful stop.
  EXPECT_EQ(pauses, (std::vector<std::uint32_t>{500}));
  EXPECT_FALSE(fs.exists("C:\\root\\app"));
}

}  // namespace
}  // namespace hm
