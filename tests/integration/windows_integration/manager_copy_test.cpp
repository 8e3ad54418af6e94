// The copy of the uninstall manager over "uninstall.exe" clears first what copies to that
// name left when they were cut off before their rename, by name and only regular files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/integration/windows_integration/windows_integration.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::MemoryFileSystem;

constexpr const char* kRoot = "C:\\Users\\u\\AppData\\Local\\com.x\\stable";

std::string inRoot(const std::string& name) { return std::string(kRoot) + "\\" + name; }

TEST(ManagerCopy, ClearsTheCopiesCutBeforeTheirRenameAndNothingElse) {
  MemoryFileSystem fs;
  fs.addFile(inRoot("app\\Resources\\uninstall"), "manager 2");
  fs.addFile(inRoot("uninstall.exe"), "manager 1");
  fs.addFile(inRoot("uninstall.exe.tmp-4120-1"), "");
  fs.addFile(inRoot("uninstall.exe.tmp-4120-2"), "manager 2");
  fs.addDirectory(inRoot("uninstall.exe.tmp-4120-3"));
  fs.addFile("D:\\elsewhere", "keep");
  fs.addSymlink(inRoot("uninstall.exe.tmp-4120-4"), "D:\\elsewhere", false);
  fs.addFile(inRoot("uninstall.exe.tmp-notes"), "keep");
  fs.addFile(inRoot("other.exe.tmp-4120-5"), "keep");
  std::vector<std::string> copied;
  Machine machine{fs, {}, {}, {}, {}};
  machine.paths.copyFile = [&](std::string_view source, std::string_view destination) -> Status {
    copied.push_back(std::string(source) + " -> " + std::string(destination));
    return {};
  };

  ASSERT_TRUE(copyManagerIntoInstall(machine, inRoot("app\\Resources\\uninstall"), inRoot("uninstall.exe")));
  EXPECT_EQ(copied, std::vector<std::string>{inRoot("app\\Resources\\uninstall") + " -> " + inRoot("uninstall.exe")});
  EXPECT_EQ(fs.namesIn(kRoot), (std::vector<std::string>{"app", "other.exe.tmp-4120-5", "uninstall.exe",
                                                          "uninstall.exe.tmp-4120-3", "uninstall.exe.tmp-4120-4",
                                                          "uninstall.exe.tmp-notes"}));
  EXPECT_EQ(fs.fileContent("D:\\elsewhere"), "keep");

  // One still held open (a copy under way) stays, and the copy goes on.
  fs.addFile(inRoot("uninstall.exe.tmp-4120-6"), "manager");
  auto held = fs.openFile(FileHandle{}, inRoot("uninstall.exe.tmp-4120-6"), {.share = shareRead});
  ASSERT_TRUE(held);
  ASSERT_TRUE(copyManagerIntoInstall(machine, inRoot("app\\Resources\\uninstall"), inRoot("uninstall.exe")));
  EXPECT_TRUE(fs.exists(inRoot("uninstall.exe.tmp-4120-6")));
  fs.close(*held);
  EXPECT_EQ(copied.size(), 2u);
}

}  // namespace
}  // namespace hm
