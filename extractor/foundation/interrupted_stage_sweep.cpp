// Removing the stages of interrupted runs by their names.

#include "extractor/foundation/interrupted_stage_sweep.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// A stage of such a name must be a folder: a file or a link there is no stage of ours.
Status checkIsFolder(FileSystem& fs, FileHandle parent, std::string_view name) {
  HM_TRY_ASSIGN(auto st, fs.statAt(parent, name));
  if (st.kind != FileKind::directory) return fail(Error::InvalidInterruptedUpdateStage);
  return {};
}

// The names of the stages below `parent`; in strict mode each is proven a folder on the way.
Result<std::vector<std::string>> findInterruptedStages(FileSystem& fs, FileHandle parent,
                                                       std::string_view prefix,
                                                       StageSweepMode mode) {
  std::vector<std::string> found;
  HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, parent, ".", OpenDirOptions{.listing = true}));
  HM_TRY(forEachDirectoryEntry(fs, folder.get(), [&](const DirEntry& entry) -> Result<bool> {
    if (!isInterruptedStageName(entry.name, prefix)) return true;
    if (mode == StageSweepMode::strict) HM_TRY(checkIsFolder(fs, parent, entry.name));
    found.push_back(entry.name);
    return true;
  }));
  return found;
}

}  // namespace

bool isInterruptedStageName(std::string_view name, std::string_view prefix) noexcept {
  return name.starts_with(prefix) && isLowerHex(name.substr(prefix.size()), 32);
}

Status removeInterruptedStages(FileSystem& fs, FileHandle parent, std::string_view prefix,
                               StageSweepMode mode) {
  try {
    HM_TRY_ASSIGN(auto stages, findInterruptedStages(fs, parent, prefix, mode));
    for (const std::string& name : stages) {
      Status removed = checkIsFolder(fs, parent, name);
      if (removed) removed = removeTree(fs, parent, name);
      if (!removed && mode == StageSweepMode::strict) return removed;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
