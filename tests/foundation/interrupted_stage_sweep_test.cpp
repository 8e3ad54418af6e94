// The sweep of the stages interrupted runs left, against the in-memory file system: only a
// folder named by the prefix and a transaction id goes, and the two modes part ways on what
// else they meet under such a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/foundation/interrupted_stage_sweep.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

constexpr std::string_view kRoot = "C:\\r";
const std::string kId(32, 'a');

std::string at(std::string_view name) { return std::string(kRoot) + "\\" + std::string(name); }

std::string sweep(test::MemoryFileSystem& fs, StageSweepMode mode) {
  auto root = openDirectoryOwned(fs, FileHandle{}, kRoot);
  if (!root) return std::string(errorName(root.error()));
  Status swept = removeInterruptedStages(fs, root->get(), "app.update-", mode);
  return swept ? "ok" : std::string(errorName(swept.error()));
}

TEST(InterruptedStageSweep, OnlyFoldersOfThePrefixAndATransactionIdGo) {
  const std::vector<std::string> kept = {
      "app.update-" + std::string(31, 'b') + "B",  // upper case is no transaction id
      "app.update-" + std::string(31, 'c'),
      "app.update-" + std::string(33, 'd'),
      "app.prepare-" + kId,
      "App.update-" + std::string(32, 'e'),  // the prefix is exact bytes
      "app",
  };
  for (StageSweepMode mode : {StageSweepMode::strict, StageSweepMode::bestEffort}) {
    test::MemoryFileSystem fs;
    fs.addFile(at("app.update-" + kId + "\\Bundle\\main.js"), "half");
    fs.addDirectory(at("app.update-0123456789abcdef0123456789abcdef"));
    for (const std::string& name : kept) fs.addDirectory(at(name));
    EXPECT_EQ(sweep(fs, mode), "ok");
    EXPECT_FALSE(fs.exists(at("app.update-" + kId)));
    EXPECT_FALSE(fs.exists(at("app.update-0123456789abcdef0123456789abcdef")));
    for (const std::string& name : kept) EXPECT_TRUE(fs.exists(at(name))) << name;
    EXPECT_EQ(fs.openHandleCount(), 0u);
  }
}

// Preparation must not start beside what it cannot remove; application's recovery leaves it
// for a later run and goes on.
TEST(InterruptedStageSweep, StrictStopsAtWhatBestEffortLeaves) {
  struct Case {
    const char* name;
    void (*arrange)(test::MemoryFileSystem&);
    const char* strict;
  };
  const std::vector<Case> cases = {
      {"a file of a stage's name",
       [](test::MemoryFileSystem& fs) { fs.addFile(at("app.update-" + kId), "not a stage"); },
       "InvalidInterruptedUpdateStage"},
      {"a link of a stage's name",
       [](test::MemoryFileSystem& fs) { fs.addSymlink(at("app.update-" + kId), "C:\\elsewhere", true); },
       "InvalidInterruptedUpdateStage"},
      {"a stage that cannot be removed",
       [](test::MemoryFileSystem& fs) {
         fs.addFile(at("app.update-" + kId + "\\held"), "x");
         fs.failAlways(test::FsOp::remove, Error::FileBusy);
       },
       "FileBusy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (StageSweepMode mode : {StageSweepMode::strict, StageSweepMode::bestEffort}) {
      test::MemoryFileSystem fs;
      fs.addDirectory(at("app"));
      c.arrange(fs);
      EXPECT_EQ(sweep(fs, mode), mode == StageSweepMode::strict ? c.strict : "ok");
      EXPECT_TRUE(fs.exists(at("app.update-" + kId)));
    }
  }
}

}  // namespace
}  // namespace hm
