// Repairing what an interrupted update run left beside "app".

#include "extractor/updates/application/interrupted_update_recovery.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_execution.h"

namespace hm {

Status recoverInterruptedUpdate(std::string_view app, std::string_view identifier,
                                std::string_view channel, const Platform& platform) {
  try {
    FileSystem& fs = platform.fs;
    auto parentView = pathParent(app);
    if (!parentView) return fail(Error::InvalidUpdatePath);
    const std::string appParent(*parentView);
    HM_TRY(requireCanonicalAbsolutePath(appParent));
    HM_TRY_ASSIGN(auto parent, openDirectoryOwned(fs, FileHandle{}, appParent, {.listing = true}));
    const std::string prefix = updateStageName(pathLeaf(app), "");
    std::vector<std::string> stages;
    HM_TRY(forEachDirectoryEntry(fs, parent.get(), [&](const DirEntry& entry) -> Result<bool> {
      std::string_view name = entry.name;
      if (name.starts_with(prefix) && isTransactionId(name.substr(prefix.size()))) {
        stages.push_back(entry.name);
      }
      return true;
    }));
    for (const std::string& name : stages) {
      auto st = fs.statAt(parent.get(), name);
      if (st && st->kind == FileKind::directory) (void)removeTree(fs, parent.get(), name);
    }

    // Only a missing "app" is repaired: an "app" that is there is the installed version
    // the plan is judged against, whatever "<app>.previous" holds.
    const std::string previous = formatPreviousName(pathLeaf(app));
    FolderSwap swap(fs, platform.pause, parent.get(), {std::string(pathLeaf(app)), previous, {}, {}});
    HM_TRY(swap.putBackPrevious(InstalledVersionRule{identifier, channel}));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
