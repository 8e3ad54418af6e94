// Repairing what an interrupted update run left beside "app".

#include "extractor/updates/application/interrupted_update_recovery.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/bundle_checks.h"
#include "extractor/foundation/folder_swap.h"
#include "extractor/foundation/interrupted_stage_sweep.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/updates/application/prepared_stage_cleanup.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_execution.h"
#include "extractor/updates/prepared_update/prepared_update.h"

namespace hm {
namespace {

constexpr std::string_view kSelfExtractionFolderName = "self-extraction";

// The prepared stages "<app>.prepared-<hash>" in the folder `parent` (open for listing).
Result<std::vector<std::string>> preparedStagesIn(FileSystem& fs, FileHandle parent, std::string_view appName) {
  std::vector<std::string> found;
  HM_TRY(forEachDirectoryEntry(fs, parent, [&](const DirEntry& entry) -> Result<bool> {
    if (!preparedStageHash(entry.name, appName).empty()) found.push_back(entry.name);
    return true;
  }));
  return found;
}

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
    // Listed before anything goes, so that a folder that cannot be listed changes nothing.
    HM_TRY_ASSIGN(auto preparedStages, preparedStagesIn(fs, parent.get(), pathLeaf(app)));
    HM_TRY(removeInterruptedStages(fs, parent.get(), updateStageName(pathLeaf(app), ""),
                                   StageSweepMode::bestEffort));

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
