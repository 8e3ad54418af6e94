#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

namespace fs = std::filesystem;

// Replaces the process environment with just these variables, so one that is not listed counts as
// not set.
void useEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables) {
  std::vector<Environment::Variable> list;
  for (const auto& [name, value] : variables) list.push_back({name, value});
  setProcessEnvironment(Environment::fromVariables(std::move(list)));
}

std::string u8(const fs::path& path) { return test::narrow(path.wstring()); }

// A real install layout below a scratch folder: local\app-id\stable and a temp folder.
struct RealLayout {
  // The members are initialized in the order they are declared, so base has to stay ahead of the
  // paths built from it.
  fs::path base = test::makeScratchDir("managed-paths");
  fs::path local = base / "local";
  fs::path temp = base / "temp";
  fs::path root = local / "app-id" / "stable";
  RealLayout() {
    // Creates the missing parents too, so the local, identifier and channel folders all come from
    // this call.
    fs::create_directories(root / "app");
    fs::create_directories(temp / "sub");
    test::writeFileBytes(temp / "cleanup.exe", "x");
    test::writeFileBytes(temp / "sub" / "nested.exe", "x");
    test::writeFileBytes(root / "file.txt", "x");
    useEnvironment({{"LOCALAPPDATA", u8(local)}, {"TEMP", u8(temp)}});
  }
};

TEST(ManagedPathsOnDisk, ResolvesTheNinePathsOfAGenuineRoot) {
  RealLayout layout;
  const std::string root = u8(layout.root);
  auto paths = resolveManagedPaths(root, "app-id", "stable", nativeFileSystem());
  ASSERT_TRUE(paths) << errorName(paths.error());
  EXPECT_EQ(paths->local_app_data, u8(layout.local));
  EXPECT_EQ(paths->identifier_dir, u8(layout.local / "app-id"));
  EXPECT_EQ(paths->channel_root, root);
  EXPECT_EQ(paths->app_dir, root + "\\app");
  EXPECT_EQ(paths->self_extraction_dir, root + "\\self-extraction");
  EXPECT_EQ(paths->update_bat_path, root + "\\update.bat");
  EXPECT_EQ(paths->uninstall_exe_path, root + "\\uninstall.exe");
  EXPECT_EQ(paths->uninstall_manifest_path, root + "\\.hollowmere-uninstall.json");
  EXPECT_EQ(paths->app_uninstaller_path, root + "\\app\\Resources\\uninstall");

  auto handle = openChannelRoot(*paths, "app-id", nativeFileSystem());
  ASSERT_TRUE(handle) << errorName(handle.error());
  auto real = nativeFileSystem().realPath(handle->get());
  ASSERT_TRUE(real);
  EXPECT_TRUE(pathsEqualResolved(*real, root));
  freeManagedPaths(*paths);
  EXPECT_TRUE(paths->channel_root.empty());
}

TEST(ManagedPathsOnDisk, RefusesRootsThatBreakTheLexicalRules) {
  RealLayout layout;
  const std::string root = u8(layout.root);
  struct Case {
    std::string root;
    const char* identifier;
    const char* channel;
    Error error;
  };
  const Case cases[] = {
      {root + "\\", "app-id", "stable", Error::InvalidUninstallLocation},
      {root + "\\..\\stable", "app-id", "stable", Error::InvalidUninstallLocation},
      {"app-id\\stable", "app-id", "stable", Error::InvalidUninstallLocation},
      {root, "other-id", "stable", Error::InvalidUninstallLocation},
      {root, "bad:id", "stable", Error::InvalidUninstallLocation},
      {root, "app-id", "sta/ble", Error::InvalidUninstallLocation},
      {u8(layout.local / "app-id"), "app-id", "stable", Error::InvalidUninstallLocation},
      {u8(layout.local / "missing-id" / "stable"), "missing-id", "stable", Error::FileNotFound},
      {u8(layout.local / "app-id" / "canary"), "app-id", "canary", Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto paths = resolveManagedPaths(c.root, c.identifier, c.channel, nativeFileSystem());
    ASSERT_FALSE(paths) << c.root;
    EXPECT_EQ(paths.error(), c.error) << c.root << ": " << errorName(paths.error());
  }
  // The channel root may differ from its resolution in ASCII case only.
  std::string upper = root;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(resolveManagedPaths(upper, "app-id", "stable", nativeFileSystem()));
}

TEST(ManagedPathsOnDisk, EnvironmentDecidesTheLocalFolder) {
  RealLayout layout;
  useEnvironment({{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\users"}});
  EXPECT_EQ(resolveManagedPaths(u8(layout.root), "app-id", "stable", nativeFileSystem()).error(),
            Error::InvalidUninstallLocation);
  useEnvironment({{"TEMP", u8(layout.temp)}});
  EXPECT_EQ(resolveManagedPaths(u8(layout.root), "app-id", "stable", nativeFileSystem()).error(),
            Error::EnvironmentVariableNotFound);
  useEnvironment({{"LOCALAPPDATA", "\\"}});
  EXPECT_EQ(resolveManagedPaths("\\app-id\\stable", "app-id", "stable", nativeFileSystem()).error(),
            Error::InvalidUninstallLocation);
  // The profile fallback reaches the same genuine layout.
  fs::create_directories(layout.base / "profile" / "AppData" / "Local" / "app-id" / "dev");
  useEnvironment({{"USERPROFILE", u8(layout.base / "profile")}});
  EXPECT_TRUE(resolveManagedPaths(u8(layout.base / "profile" / "AppData" / "Local" / "app-id" / "dev"),
                                  "app-id", "dev", nativeFileSystem()));
}

TEST(ManagedPathsOnDisk, FileInTempDirAndDirectChildren) {
  RealLayout layout;
  EXPECT_TRUE(requireFileInTempDir(u8(layout.temp / "cleanup.exe"), nativeFileSystem()));
  EXPECT_TRUE(requireFileInTempDir(u8(layout.temp) + "\\.\\CLEANUP.exe", nativeFileSystem()));
  for (const auto& bad : {u8(layout.temp / "sub" / "nested.exe"), u8(layout.temp / "sub"),
                          u8(layout.temp / "missing.exe"), u8(layout.root / "file.txt"),
                          std::string("cleanup.exe")}) {
    EXPECT_EQ(requireFileInTempDir(bad, nativeFileSystem()), fail(Error::InvalidUninstallLocation)) << bad;
  }

  const std::string root = u8(layout.root);
  EXPECT_TRUE(requireDirectChild(root, root + "\\app", ExpectedKind::directory, nativeFileSystem()));
  EXPECT_TRUE(requireDirectChild(root, root + "\\file.txt", ExpectedKind::file, nativeFileSystem()));
  EXPECT_TRUE(requireDirectory(root, nativeFileSystem()));
  const std::pair<std::string, ExpectedKind> refused[] = {
      {root + "\\app", ExpectedKind::file},
      {root + "\\file.txt", ExpectedKind::directory},
      {root + "\\missing", ExpectedKind::directory},
      {root + "\\app\\", ExpectedKind::directory},
      {u8(layout.local / "app-id"), ExpectedKind::directory},
      {root + "\\app\\x", ExpectedKind::directory},
  };
  for (const auto& [target, kind] : refused) {
    EXPECT_EQ(requireDirectChild(root, target, kind, nativeFileSystem()),
              fail(Error::InvalidUpdatePath)) << target;
  }
  EXPECT_EQ(requireDirectory(root + "\\file.txt", nativeFileSystem()), fail(Error::InvalidUpdatePath));
  EXPECT_EQ(requireDirectory(root + "\\missing", nativeFileSystem()), fail(Error::InvalidUpdatePath));
  EXPECT_EQ(requireCanonicalAbsolutePath("C:\\x\\"), fail(Error::InvalidUpdatePath));

  EXPECT_TRUE(openDirChild(root, "app", nativeFileSystem()));
  EXPECT_EQ(openDirChild(root, "file.txt", nativeFileSystem()).error(), Error::InvalidUninstallLocation);
  EXPECT_EQ(openDirChild(root, "missing", nativeFileSystem()).error(), Error::FileNotFound);
}

// Wine makes no links or junctions: the redirection cases run on the in-memory file system.
struct MemoryLayout {
  test::MemoryFileSystem files;
  MemoryLayout() {
    // Only the folders and files added here exist. The one on D: is the target for the links that
    // the test adds later.
    files.addDirectory("C:\\L\\app-id\\stable\\app");
    files.addDirectory("C:\\T");
    files.addFile("C:\\T\\real.exe", "x");
    files.addDirectory("D:\\elsewhere\\stable");
    useEnvironment({{"LOCALAPPDATA", "C:\\L"}, {"TEMP", "C:\\T"}});
  }
};

TEST(ManagedPathsRedirection, LinksAndJunctionsOnTheWayAreRefused) {
  MemoryLayout layout;
  auto& files = layout.files;
  // The plain layout is accepted first, so the refusals that follow come from the links and not
  // from the tree.
  ASSERT_TRUE(resolveManagedPaths("C:\\L\\app-id\\stable", "app-id", "stable", files));

  // The link stands at the identifier level and its target does contain "stable", so the path
  // leads to an existing folder and is refused for the detour.
  files.addSymlink("C:\\L\\other-id", "D:\\elsewhere", true, true);
  EXPECT_EQ(resolveManagedPaths("C:\\L\\other-id\\stable", "other-id", "stable", files).error(),
            Error::InvalidUninstallLocation);
  // The same one level lower, where the channel folder itself is the link.
  files.addSymlink("C:\\L\\app-id\\canary", "D:\\elsewhere\\stable", true, true);
  EXPECT_EQ(resolveManagedPaths("C:\\L\\app-id\\canary", "app-id", "canary", files).error(),
            Error::InvalidUninstallLocation);
  // The same link is refused here too, under the error name that the update paths use.
  EXPECT_EQ(requireDirectChild("C:\\L\\app-id", "C:\\L\\app-id\\canary", ExpectedKind::directory,
                               files),
            fail(Error::InvalidUpdatePath));
  // No expected path is given, so there is nothing for the result to differ from; the link itself
  // is the ground for refusal.
  EXPECT_EQ(realDirectoryPath("C:\\L\\app-id\\canary", std::nullopt, files).error(),
            Error::InvalidUninstallLocation);

  // A channel root reached through a junction higher up has a real path elsewhere.
  EXPECT_EQ(realDirectoryPath("C:\\L\\other-id\\stable", std::string_view("C:\\L\\other-id\\stable"),
                              files)
                .error(),
            Error::InvalidUninstallLocation);

  // The target lies in the same temp folder and passes on its own, so a link is refused even when
  // it leads to an acceptable file.
  files.addSymlink("C:\\T\\link.exe", "C:\\T\\real.exe", false);
  EXPECT_TRUE(requireFileInTempDir("C:\\T\\real.exe", files));
  EXPECT_EQ(requireFileInTempDir("C:\\T\\link.exe", files), fail(Error::InvalidUninstallLocation));

  // A folder handle is never handed out on a link.
  EXPECT_EQ(openDirChild("C:\\L\\app-id", "canary", files).error(), Error::InvalidUninstallLocation);
  auto handle = openDirChild("C:\\L\\app-id", "stable", files);
  ASSERT_TRUE(handle);
  // Released before counting, so that zero open handles also shows that the refused calls above
  // closed whatever they had opened.
  handle->reset();
  EXPECT_EQ(files.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm
