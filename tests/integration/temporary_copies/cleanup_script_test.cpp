// The self-deleting clean-up script is on disk before it is started: a power cut once its
// copy has exited must not leave the copy with nothing that names it.
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/path_rules.h"
#include "extractor/integration/temporary_copies/cleanup_script.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::MemoryFileSystem;

TEST(CleanupScript, IsOnDiskBeforeItStarts) {
  MemoryFileSystem fs;
  const std::string temp = "C:\\Users\\u\\AppData\\Local\\Temp";
  const std::string copy = temp + "\\hollowmere-update-0123456789abcdef0123456789abcdef.exe";
  fs.addFile(copy, "MZ");
  std::string started;
  Machine machine{fs, {}, {}, {}, {}};
  machine.tools.startDetached = [&](std::span<const std::string> arguments, const std::optional<std::string>&,
                                     std::string_view) -> Status {
    started = arguments.back();
    // The power goes the moment the script has started.
    fs.startCounting(0, test::CutForm::powerCut);
    (void)fs.machineChange("power cut");
    fs.stopCutting();
    return {};
  };
  ASSERT_TRUE(spawnCleanupScript(machine, copy));
  ASSERT_FALSE(started.empty());
  auto text = fs.fileContent(joinPath(temp, started));
  auto ping = system32ToolPath("ping.exe");
  ASSERT_TRUE(text && ping);
  EXPECT_EQ(cleanupScriptTargetName(*text, *ping).value_or("(none)"), std::string(pathLeaf(copy)));
}

}  // namespace
}  // namespace hm
