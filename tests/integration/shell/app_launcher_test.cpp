// The installed application is started one way, after an install and after an update:
// through the record's tool runner, its launcher alone on the command line, under the one
// label the diagnostics and the stand-ins know, in the folder the caller asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "extractor/integration/shell/app_launcher.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

struct Started {
  std::vector<std::string> arguments;
  std::optional<std::string> folder;
  std::string operation;
};

TEST(AppLauncher, StartsTheLauncherThroughTheRecordInTheFolderAskedFor) {
  test::MemoryFileSystem fs;
  std::vector<Started> started;
  Machine machine{fs, {}, {}, {}, {}};
  machine.tools.startDetached = [&](std::span<const std::string> arguments,
                                     const std::optional<std::string>& folder,
                                     std::string_view operation) -> DetachedStart {
    started.push_back({{arguments.begin(), arguments.end()}, folder, std::string(operation)});
    return {};
  };
  const std::string app = "C:\\Users\\u\\AppData\\Local\\id\\stable\\app";
  ASSERT_TRUE(startAppLauncher(machine, app, LauncherFolder::bundleBin));
  ASSERT_TRUE(startAppLauncher(machine, app, LauncherFolder::inherited));

  ASSERT_EQ(started.size(), 2u);
  for (const Started& start : started) {
    EXPECT_EQ(start.arguments, std::vector<std::string>{app + "\\bin\\launcher.exe"});
    EXPECT_EQ(start.operation, "start-application-launcher");
  }
  EXPECT_EQ(started[0].folder, app + "\\bin");
  EXPECT_EQ(started[1].folder, std::nullopt);
}

}  // namespace
}  // namespace hm
