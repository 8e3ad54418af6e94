// The swap that puts a new folder in place of "app", against the in-memory file system:
// a failure at every step is undone back to where it started, a held file never costs the
// old version, a stale copy never lands in the stage, the intact one of "app" and
// "app.previous" is the one kept, and each state a kill between two renames leaves is
// recovered.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/folder_swap.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

constexpr std::string_view kRoot = "C:\\r";

std::string at(std::string_view name) { return std::string(kRoot) + "\\" + std::string(name); }

// "app" holds the old version, the prepared stage "app.prepared-h1" the new one as
// "Bundle"; stale copies are set aside into "app.update-1".
class FolderSwapTest : public ::testing::Test {
 protected:
  void SetUp() override { lay(); }
  void TearDown() override { close(); }

  void lay() {
    fs = std::make_unique<test::MemoryFileSystem>();
    fs->addFile(at("app\\version.txt"), "old");
    fs->addFile(at("app.prepared-h1\\Bundle\\version.txt"), "new");
    auto opened = fs->openDirectory(FileHandle{}, kRoot);
    ASSERT_TRUE(opened);
    root = *opened;
  }
  void close() {
    fs->close(root);
    EXPECT_EQ(fs->openHandleCount(), 0u);
  }

  FolderSwap makeSwap(int attempts = 1, bool withAside = true) {
    auto pause = [this](std::uint32_t ms) {
      EXPECT_EQ(ms, 500u);
      ++pauses;
      if (onPause) onPause(pauses);
    };
    return FolderSwap(*fs, pause, root,
                      {"app", "app.previous", "app.prepared-h1", "Bundle", withAside ? "app.update-1" : ""},
                      {.attempts = attempts});
  }

  std::optional<std::string> content(std::string_view path) const { return fs->fileContent(at(path)); }

  static bool hasVersion(FileSystem& files, FileHandle parent, std::string_view name) {
    auto folder = openDirectoryOwned(files, parent, name);
    return folder && files.statAt(folder->get(), "version.txt").has_value();
  }

  std::unique_ptr<test::MemoryFileSystem> fs;
  FileHandle root{};
  int pauses = 0;
  std::function<void(int)> onPause;
};

// A step that writes what describes the state the others made (a registration) is undone
// once all of them are, also after it failed part way; an undo that fails before it keeps
// it from writing over a state that was not given back. The list names the step it began
// last, applied or not.
TEST(UndoableSteps, AStepUndoneAfterTheRestRunsLastAndIsKeptWhenItFails) {
  std::vector<std::string> undone;
  auto undoing = [&undone](std::string name) -> UndoableSteps::Action {
    return [&undone, name] {
      undone.push_back(name);
      return Status{};
    };
  };
  const UndoableSteps::Action applied = [] { return Status{}; };
  for (bool describeFails : {false, true}) {
    SCOPED_TRACE(describeFails);
    undone.clear();
    UndoableSteps steps;
    ASSERT_TRUE(steps.run("first", applied, undoing("first")));
    ASSERT_TRUE(steps.run("second", applied, undoing("second")));
    Status described = steps.runUndoneAfterTheRest(
        "describe", [&]() -> Status { return describeFails ? fail(Error::WindowsCommandFailed) : Status{}; },
        undoing("describe"));
    EXPECT_EQ(described.has_value(), !describeFails);
    if (!describeFails) ASSERT_TRUE(steps.run("last", applied, undoing("last")));
    EXPECT_EQ(steps.lastStep(), describeFails ? "describe" : "last");
    EXPECT_FALSE(steps.undoAll());
    const std::vector<std::string> expected =
        describeFails ? std::vector<std::string>{"second", "first", "describe"}
                      : std::vector<std::string>{"last", "second", "first", "describe"};
    EXPECT_EQ(undone, expected);
  }

  undone.clear();
  UndoableSteps steps;
  ASSERT_TRUE(steps.run("moved", applied, [] { return Status(fail(Error::AccessDenied)); }));
  ASSERT_TRUE(steps.runUndoneAfterTheRest("describe", applied, undoing("describe")));
  auto failed = steps.undoAll();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, "moved");
  EXPECT_TRUE(undone.empty());
  EXPECT_EQ(steps.lastStep(), "describe");
}

TEST_F(FolderSwapTest, SwapsAndKeepsTheOldFolderUntilRemoved) {
  fs->addFile(at("app.previous\\version.txt"), "stale");
  FolderSwap swap = makeSwap();
  UndoableSteps steps;
  ASSERT_TRUE(swap.run(steps));
  EXPECT_TRUE(swap.targetExisted());
  EXPECT_EQ(content("app\\version.txt"), "new");
  EXPECT_EQ(content("app.previous\\version.txt"), "old");
  EXPECT_EQ(fs->namesIn(at("app.prepared-h1")), std::vector<std::string>{});
  EXPECT_EQ(fs->namesIn(at("app.update-1")), std::vector<std::string>{});
  steps.commit();
  EXPECT_FALSE(steps.undoAll());
  ASSERT_TRUE(swap.removePrevious());
  EXPECT_FALSE(fs->exists(at("app.previous")));
}

// Renames in order: the stale previous into the stage, "app" aside, the new folder in.
// Whichever fails, undoing what ran before leaves "app" as it was.
TEST_F(FolderSwapTest, AFailureAtEveryStepIsUndoneInReverse) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    close();
    lay();
    fs->addFile(at("app.previous\\version.txt"), "stale");
    FolderSwap swap = makeSwap();
    UndoableSteps steps;
    fs->injectFailure(test::FsOp::rename, Error::AccessDenied, failing);
    Status swapped = swap.run(steps);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), Error::AccessDenied);
    EXPECT_FALSE(steps.undoAll());
    EXPECT_EQ(content("app\\version.txt"), "old");
    EXPECT_EQ(content("app.prepared-h1\\Bundle\\version.txt"), "new");
    EXPECT_EQ(fs->namesIn(at("app.prepared-h1")), std::vector<std::string>{"Bundle"});
    // A stale previous stays only when setting it aside was what failed.
    EXPECT_EQ(fs->exists(at("app.previous")), failing == 0);
  }
}

TEST_F(FolderSwapTest, ARenameIsTriedAgainWhileSomethingHoldsTheWay) {
  FolderSwap swap = makeSwap(60);
  fs->failAlways(test::FsOp::rename, Error::FileBusy);
  onPause = [this](int count) {
    if (count == 3) fs->clearFailures();
  };
  UndoableSteps steps;
  ASSERT_TRUE(swap.run(steps));
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(content("app\\version.txt"), "new");

  // A rename that never succeeds gives up after its tries, with a pause between two.
  pauses = 0;
  onPause = nullptr;
  fs->failAlways(test::FsOp::rename, Error::FileBusy);
  auto undo = steps.undoAll();
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->step, kMoveIncomingInStep);
  EXPECT_EQ(undo->error, Error::FileBusy);
  EXPECT_EQ(pauses, 59);
  fs->clearFailures();
  // Nothing is lost: the undo that failed stays recorded and can be tried again.
  EXPECT_EQ(content("app.previous\\version.txt"), "old");
  EXPECT_FALSE(steps.undoAll());
  EXPECT_EQ(content("app\\version.txt"), "old");
}

TEST_F(FolderSwapTest, AHeldFileNeverCostsTheOldVersion) {
  fs->addFile(at("app.previous\\held.txt"), "held");
  auto held = fs->openFile(FileHandle{}, at("app.previous\\held.txt"), {.share = shareRead});
  ASSERT_TRUE(held);

  // Deleted in place, the stale folder keeps its held file: the swap stops before "app"
  // has moved.
  {
    FolderSwap swap = makeSwap(1, /*withAside=*/false);
    UndoableSteps steps;
    ASSERT_FALSE(swap.run(steps));
    EXPECT_FALSE(steps.undoAll());
    EXPECT_EQ(content("app\\version.txt"), "old");
  }
  // Set aside, it is out of the way whatever it holds, and waits for the sweep of its
  // folder; the prepared stage, which a later run verifies, never holds it.
  FolderSwap swap = makeSwap();
  UndoableSteps steps;
  ASSERT_TRUE(swap.run(steps));
  EXPECT_EQ(content("app\\version.txt"), "new");
  EXPECT_EQ(content("app.previous\\version.txt"), "old");
  EXPECT_EQ(content("app.update-1\\Bundle.previous\\held.txt"), "held");
  EXPECT_EQ(fs->namesIn(at("app.prepared-h1")), std::vector<std::string>{});
  fs->close(*held);

  // A file held in the new version does not stop the undo either: folders move whole.
  auto inNew = fs->openFile(FileHandle{}, at("app\\version.txt"), {.share = shareRead});
  ASSERT_TRUE(inNew);
  EXPECT_FALSE(steps.undoAll());
  fs->close(*inNew);
  EXPECT_EQ(content("app\\version.txt"), "old");
  EXPECT_EQ(content("app.prepared-h1\\Bundle\\version.txt"), "new");
  EXPECT_EQ(fs->namesIn(at("app.prepared-h1")), std::vector<std::string>{"Bundle"});
}

// Of "app" and "app.previous", the intact copy (one holding version.txt) is kept as the
// installed version whichever name it has, and the other one goes; with neither intact,
// the swap goes on. Then the swap runs and is undone, as a failure after it would: what
// comes back is the kept copy, and the prepared stage holds its bundle and nothing else.
TEST_F(FolderSwapTest, TheIntactCopyOfTheTwoIsKeptAndNoStateStopsTheSwap) {
  struct Case {
    const char* what;
    const char* app;       // "intact", "damaged" or null for none
    const char* previous;  // "intact", "partial" or null for none
    bool putBack;
    const char* restored;  // the file "app" holds after the undo, or null for no "app"
  };
  const Case cases[] = {
      {"intact app, intact previous", "intact", "intact", false, "version.txt"},
      {"intact app, partial previous", "intact", "partial", false, "version.txt"},
      {"damaged app, intact previous", "damaged", "intact", true, "version.txt"},
      {"damaged app, partial previous", "damaged", "partial", false, "damaged.txt"},
      {"damaged app alone", "damaged", nullptr, false, "damaged.txt"},
      {"intact previous alone", nullptr, "intact", true, "version.txt"},
      {"partial previous alone", nullptr, "partial", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    close();
    fs = std::make_unique<test::MemoryFileSystem>();
    fs->addFile(at("app.prepared-h1\\Bundle\\version.txt"), "new");
    const std::string_view app = c.app ? c.app : "";
    const std::string_view previous = c.previous ? c.previous : "";
    if (app == "intact") fs->addFile(at("app\\version.txt"), "installed");
    if (app == "damaged") fs->addFile(at("app\\damaged.txt"), "installed");
    if (previous == "intact") fs->addFile(at("app.previous\\version.txt"), "kept");
    if (previous == "partial") fs->addFile(at("app.previous\\partial.txt"), "stale");
    root = *fs->openDirectory(FileHandle{}, kRoot);

    FolderSwap swap = makeSwap();
    auto putBack = swap.keepIntactCopy(hasVersion);
    ASSERT_TRUE(putBack) << errorName(putBack.error());
    EXPECT_EQ(*putBack, c.putBack);
    UndoableSteps steps;
    ASSERT_TRUE(swap.run(steps));
    EXPECT_EQ(content("app\\version.txt"), "new");
    EXPECT_FALSE(steps.undoAll());
    if (c.restored) {
      EXPECT_EQ(fs->namesIn(at("app")), std::vector<std::string>{c.restored});
    } else {
      EXPECT_FALSE(fs->exists(at("app")));
    }
    // An intact previous came back as "app"; only a stale copy went.
    if (previous == "intact" && app == "intact") {
      EXPECT_EQ(content("app\\version.txt"), "installed");
    } else if (previous == "intact") {
      EXPECT_EQ(content("app\\version.txt"), "kept");
    }
    EXPECT_FALSE(fs->exists(at("app.previous")));
    EXPECT_EQ(fs->namesIn(at("app.prepared-h1")), std::vector<std::string>{"Bundle"});
    EXPECT_EQ(fs->namesIn(at("app.update-1")), std::vector<std::string>{});
  }
}

// The states a kill between two renames leaves, laid out by hand, and what the next run's
// recovery makes of them: only a missing "app" is repaired, and only from an intact copy.
TEST_F(FolderSwapTest, EachStateAKillLeavesIsRecovered) {
  struct State {
    const char* what;
    std::map<std::string, std::string> layout;  // below the root
    bool putBack;
    const char* app;  // version.txt in "app" afterwards, or null for none
  };
  const State states[] = {
      {"killed after setting the stale previous aside",
       {{"app\\version.txt", "old"}, {"app.prepared-h1\\Bundle\\version.txt", "new"},
        {"app.update-1\\Bundle.previous\\x.txt", "stale"}},
       false, "old"},
      {"killed after setting a damaged app aside for the intact previous",
       {{"app.previous\\version.txt", "old"}, {"app.prepared-h1\\Bundle\\version.txt", "new"},
        {"app.update-1\\Bundle.replaced\\x.txt", "damaged"}},
       true, "old"},
      // Also what an undo killed between its two renames leaves.
      {"killed after setting app aside",
       {{"app.previous\\version.txt", "old"}, {"app.prepared-h1\\Bundle\\version.txt", "new"}},
       true, "old"},
      {"killed after setting app aside, the copy aside not intact",
       {{"app.previous\\x.txt", "partial"}, {"app.prepared-h1\\Bundle\\version.txt", "new"}},
       false, nullptr},
      {"killed after moving the new folder in",
       {{"app\\version.txt", "new"}, {"app.previous\\version.txt", "old"}},
       false, "new"},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    test::MemoryFileSystem files;
    for (const auto& [path, text] : state.layout) files.addFile(at(path), text);
    auto parent = openDirectoryOwned(files, FileHandle{}, kRoot);
    ASSERT_TRUE(parent);
    FolderSwap swap(files, nullptr, parent->get(), {"app", "app.previous", {}, {}, {}});
    auto putBack = swap.putBackPrevious(hasVersion);
    ASSERT_TRUE(putBack);
    EXPECT_EQ(*putBack, state.putBack);
    if (state.app) {
      EXPECT_EQ(files.fileContent(at("app\\version.txt")), state.app);
    } else {
      EXPECT_FALSE(files.exists(at("app")));
    }
  }
}

}  // namespace
}  // namespace hm
