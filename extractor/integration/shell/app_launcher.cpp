#include "extractor/integration/shell/app_launcher.h"

#include <new>
#include <optional>
#include <vector>

#include "extractor/foundation/path_rules.h"

namespace hm {
namespace {

std::string launcherFolderOf(std::string_view bundle) { return joinPath(bundle, "bin"); }

}  // namespace

Result<std::string> buildLauncherPath(std::string_view bundle) {
  try {
    return joinPath(launcherFolderOf(bundle), "launcher.exe");
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

DetachedStart startAppLauncher(const Machine& machine, std::string_view bundle, LauncherFolder folder) {
  try {
    HM_TRY_ASSIGN(auto launcher, buildLauncherPath(bundle));
    std::optional<std::string> workingFolder;
    if (folder == LauncherFolder::bundleBin) workingFolder = launcherFolderOf(bundle);
    const std::vector<std::string> arguments{std::move(launcher)};
    return machine.tools.startDetached(arguments, workingFolder, "start-application-launcher");
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
