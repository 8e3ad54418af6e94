// Repairing what an interrupted update run left beside "app".

#include "extractor/updates/application/interrupted_update_recovery.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/updates/application/prepared_stage_cleanup.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_execution.h"
#include "extractor/updates/prepared_update/prepared_update.h"

namespace hm {
namespace {

constexpr std::string_view kSelfExtractionFolderName = "self-extraction";

}  // namespace

Status recoverInterruptedUpdate(std::string_view app, std::string_view identifier,
                                std::string_view channel, const Machine& machine) {
  try {
    FileSystem& fs = machine.fs;
    auto parentView = pathParent(app);
    if (!parentView) return fail(Error::InvalidUpdatePath);
    const std::string appParent(*parentView);
    HM_TRY(requireCanonicalAbsolutePath(appParent));
    HM_TRY_ASSIGN(auto parent, openDirectoryOwned(fs, FileHandle{}, appParent, {.listing = true}));
    const std::string prefix = updateStageName(pathLeaf(app), "");
    std::vector<std::string> stages;
    std::vector<std::string> preparedStages;
    HM_TRY(forEachDirectoryEntry(fs, parent.get(), [&](const DirEntry& entry) -> Result<bool> {
      std::string_view name = entry.name;
      if (name.starts_with(prefix) && isTransactionId(name.substr(prefix.size()))) {
        stages.push_back(entry.name);
      } else if (!preparedStageHash(name, pathLeaf(app)).empty()) {
        preparedStages.push_back(entry.name);
      }
      return true;
    }));
    for (const std::string& name : stages) {
      auto st = fs.statAt(parent.get(), name);
      if (st && st->kind == FileKind::directory) (void)removeTree(fs, parent.get(), name);
    }

    // Every update result is written under the locks this run holds; the application only
    // reads them.
    removeAbandonedDocumentTemporaries(fs, parent.get(), isUpdateResultFileName);
    // Every writer of "self-extraction" holds the prepare lock, which this run holds.
    const std::string selfExtraction = joinPath(appParent, kSelfExtractionFolderName);
    if (auto self = openDirectoryOwned(fs, FileHandle{}, selfExtraction)) {
      removeAbandonedDocumentTemporaries(fs, self->get());
    }
    // An empty prepared stage is what a cut leaves once its build has moved into "app": it
    // goes, after a document that still describes it.
    for (const std::string& name : preparedStages) {
      auto empty = isEmptyDirectory(fs, parent.get(), name);
      if (!empty || !*empty) continue;
      const std::string stage = joinPath(appParent, name);
      const bool described =
          describedPreparedStage(fs, selfExtraction, app, identifier, channel) == stage;
      (void)removePreparedStageAt(fs, selfExtraction, described, std::nullopt, stage);
    }

    // Only a missing "app" is repaired: an "app" that is there is the installed version
    // the plan is judged against, whatever "<app>.previous" holds.
    const std::string previous = formatPreviousName(pathLeaf(app));
    FolderSwap swap(fs, machine.pause, parent.get(), {std::string(pathLeaf(app)), previous, {}, {}});
    HM_TRY(swap.putBackPrevious(InstalledVersionRule{identifier, channel}));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
