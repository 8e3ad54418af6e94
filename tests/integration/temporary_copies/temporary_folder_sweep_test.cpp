// The sweep of the temporary folder over the in-memory file system: what stopped runs left
// goes, by name, copy before script; what still runs, is still being written, may not
// have started yet, or is not known by name stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/integration/temporary_copies/temporary_folder_sweep.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::FsOp;
using test::MemoryFileSystem;

constexpr const char* kTemp = "C:\\Users\\u\\Temp";
constexpr const char* kPing = "C:\\windows\\system32\\ping.exe";
const std::string kId = "0123456789abcdef0123456789abcdef";

std::string inTemp(const std::string& name) { return std::string(kTemp) + "\\" + name; }

std::string scriptFor(const std::string& target) {
  auto script = composeCleanupScript(inTemp(target), kPing);
  EXPECT_TRUE(script);
  return script ? *script : std::string();
}

class TemporaryFolderSweep : public testing::Test {
 protected:
  void SetUp() override { fs.addDirectory(kTemp); }
  // A copy with the whole script its end would have written.
  void addPair(const std::string& copy, const std::string& script) {
    fs.addFile(inTemp(copy), "MZ");
    fs.addFile(inTemp(script), scriptFor(copy));
  }
  // Held as a running program's image is: open without delete sharing.
  FileHandle hold(const std::string& name, FileAccess access = FileAccess::read,
                  std::uint8_t share = shareRead) {
    auto handle = fs.openFile(FileHandle{}, inTemp(name), OpenFileOptions{.access = access, .share = share});
    EXPECT_TRUE(handle) << name;
    return handle ? *handle : FileHandle{};
  }
  std::vector<std::string> left() const { return fs.namesIn(kTemp); }
  void sweep() { sweepTemporaryFolder(fs, kTemp, kPing); }

  MemoryFileSystem fs;
  const std::string helper = formatUpdateHelperName(kId);
  const std::string refresh = "hollowmere-uninstall-refresh-" + kId + ".exe";
};

TEST_F(TemporaryFolderSweep, RemovesEachCopyWhoseScriptWasCutAndTheScriptAfterIt) {
  addPair("hollowmere-uninstall-1f.exe", "hollowmere-cleanup-a1.cmd");
  addPair(helper, "hollowmere-cleanup-a2.cmd");
  addPair(refresh, "hollowmere-cleanup-a3.cmd");
  fs.addFile(inTemp("hollowmere-uninstall-2e.exe"), "MZ");  // a stopped uninstall's copy, no script
  fs.addFile(inTemp("hollowmere-cleanup-b1.cmd"), scriptFor("hollowmere-uninstall-3d.exe"));  // target gone
  const std::string whole = scriptFor(helper);
  fs.addFile(inTemp("hollowmere-cleanup-b2.cmd"), "");
  fs.addFile(inTemp("hollowmere-cleanup-b3.cmd"), whole.substr(0, whole.size() / 2));
  // A copy into a clean-up copy's name cut off before its rename.
  fs.addFile(inTemp("hollowmere-uninstall-4c.exe.tmp-4120-1"), "MZ");
  sweep();
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

TEST_F(TemporaryFolderSweep, LeavesWhatRunsIsWrittenMayStillStartOrIsNotKnownByName) {
  const std::string otherHelper = formatUpdateHelperName("fedcba9876543210fedcba9876543210");
  // Running copies, each with the script it started (cmd.exe reading it lets others in).
  addPair("hollowmere-uninstall-1f.exe", "hollowmere-cleanup-a1.cmd");
  addPair(helper, "hollowmere-cleanup-a2.cmd");
  FileHandle running[] = {hold("hollowmere-uninstall-1f.exe"), hold(helper),
                          hold("hollowmere-cleanup-a2.cmd", FileAccess::read, shareAll)};
  // Copies the running application made and has not started: no script names them.
  fs.addFile(inTemp(otherHelper), "MZ");
  fs.addFile(inTemp(refresh), "MZ");
  // A script still being written by the copy it names (which has exited meanwhile).
  fs.addFile(inTemp("hollowmere-cleanup-c1.cmd"), scriptFor(otherHelper).substr(0, 40));
  FileHandle writer = hold("hollowmere-cleanup-c1.cmd", FileAccess::write, shareRead | shareDelete);
  // A copy into a clean-up copy's name still being made.
  fs.addFile(inTemp("hollowmere-uninstall-5d.exe.tmp-4120-2"), "M");
  FileHandle copying = hold("hollowmere-uninstall-5d.exe.tmp-4120-2", FileAccess::write, shareNone);
  // Other names, and our names on what no run of ours makes.
  fs.addFile(inTemp("hollowmere-uninstall-notes.txt"), "keep");
  fs.addFile(inTemp("hollowmere-uninstall-notes.txt.tmp-1-1"), "keep");
  fs.addFile(inTemp("notes.exe.tmp-1-1"), "keep");
  fs.addFile(inTemp("hollowmere-cleanup-d1.cmd"), scriptFor("notes.exe"));
  fs.addFile(inTemp("notes.exe"), "keep");
  fs.addFile("D:\\elsewhere\\app.exe", "keep");
  fs.addSymlink(inTemp("hollowmere-uninstall-6b.exe"), "D:\\elsewhere\\app.exe", false);
  fs.addFile(inTemp("hollowmere-cleanup-d2.cmd"), scriptFor("hollowmere-uninstall-6b.exe"));
  fs.addDirectory(inTemp("hollowmere-uninstall-7c.exe"));
  fs.addFile(inTemp("hollowmere-uninstall-7c.exe\\inside.txt"), "keep");
  const std::vector<std::string> before = left();

  sweep();
  EXPECT_EQ(left(), before);
  EXPECT_EQ(fs.fileContent("D:\\elsewhere\\app.exe"), "keep");

  // Once they have ended, the next sweep takes them.
  for (FileHandle handle : running) fs.close(handle);
  fs.close(writer);
  fs.close(copying);
  sweep();
  for (const std::string& gone : {std::string("hollowmere-uninstall-1f.exe"), std::string("hollowmere-cleanup-a1.cmd"),
                                  helper, std::string("hollowmere-cleanup-a2.cmd"),
                                  std::string("hollowmere-cleanup-c1.cmd"),
                                  std::string("hollowmere-uninstall-5d.exe.tmp-4120-2")}) {
    EXPECT_FALSE(fs.exists(inTemp(gone))) << gone;
  }
  EXPECT_TRUE(fs.exists(inTemp(otherHelper)));
  EXPECT_TRUE(fs.exists(inTemp(refresh)));
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

// A failure never ends the run it is part of: a copy that cannot be removed keeps its
// script, and the rest still goes; a folder that cannot be read is left as it is.
TEST_F(TemporaryFolderSweep, AFailureIsOnlyAWarning) {
  addPair(helper, "hollowmere-cleanup-a2.cmd");
  addPair("hollowmere-uninstall-1f.exe", "hollowmere-cleanup-a1.cmd");
  fs.injectFailure(FsOp::remove, Error::DiskQuota);
  sweep();
  EXPECT_EQ(left().size(), 2u) << testing::PrintToString(left());

  sweep();
  EXPECT_EQ(left(), std::vector<std::string>{});

  addPair(helper, "hollowmere-cleanup-a2.cmd");
  fs.injectFailure(FsOp::listDirectory, Error::DiskQuota);
  sweep();
  EXPECT_EQ(left().size(), 2u);
  sweepTemporaryFolder(fs, "C:\\Users\\u\\Missing", kPing);
  sweepTemporaryFolder(fs, "Temp", kPing);
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm
