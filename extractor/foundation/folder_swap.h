#pragma once
// Putting a new folder in place of an installed one ("app", "self-extraction") so that a
// failure at any point leaves the old one working: the old folder is renamed aside as
// "<target>.previous", the new one renamed in, and on failure each step is undone, last
// first. Every rename is relative to the folder handle that holds both names, and is tried
// again while something holds a file in the way, pausing through the clock the caller
// passes in. Free of windows.h.
//
// A step that cannot be undone (nothing to put back) has no undo; a step whose undo fails
// stops the rollback there, since every undo before it needs the names it would free.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Waits the given milliseconds between two tries of a rename; tests pass their own.
using RetryPause = std::function<void(std::uint32_t milliseconds)>;

// Sleeps the calling thread.
void sleepBetweenTries(std::uint32_t milliseconds);

// The steps applied so far of a change to several places on disk, each with its undo.
class UndoableSteps {
 public:
  using Action = std::function<Status()>;

  // Which step could not be undone, and why.
  struct UndoFailure {
    std::string_view step;
    Error error = Error::Unexpected;
  };

  // Applies one step; when it succeeds its undo (if any) is kept. A failed step changed
  // nothing that needs undoing; the caller decides whether to undo the others.
  Status run(std::string_view step, const Action& apply, Action undo = {});

  // Undoes every applied step, last first. Stops at the first undo that fails and returns
  // it; the steps before it stay applied (and recorded).
  std::optional<UndoFailure> undoAll();

  // What was applied stays: nothing is undone any more.
  void commit() noexcept { applied_.clear(); }

  bool empty() const noexcept { return applied_.empty(); }

 private:
  struct Applied {
    std::string_view step;
    Action undo;
  };
  std::vector<Applied> applied_;
};

// Step names of a `FolderSwap`, as `UndoFailure::step` reports them.
inline constexpr std::string_view kSetTargetAsideStep = "set target aside";
inline constexpr std::string_view kMoveIncomingInStep = "move incoming in";

// The names a swap works on, all below one parent folder.
struct FolderSwapNames {
  std::string target;    // the folder being replaced ("app")
  std::string previous;  // where the old one waits ("app.previous")
  // The folder below the parent that holds the new one ("app.update-<id>"), or empty when
  // `incoming` lies directly below the parent.
  std::string stage;
  std::string incoming;  // the new folder, below `stage` (or the parent)
};

struct FolderSwapOptions {
  int attempts = 60;                   // tries of each rename
  std::uint32_t pauseMilliseconds = 500;  // between two tries
  // A stale `previous` left beside an intact target: renamed into the stage (next to the
  // incoming folder, so that it goes with the stage) and deleted there best effort, or,
  // when false or without a stage, deleted in place (a failure then stops the swap).
  bool setStalePreviousAsideInStage = false;
};

class FolderSwap {
 public:
  FolderSwap(FileSystem& fs, RetryPause pause, FileHandle parent, FolderSwapNames names,
             FolderSwapOptions options = {});

  // What a swap stopped between its two renames leaves: no target, the old folder as
  // `previous`. When `intact` accepts it, `previous` is renamed back to the target and
  // true returned; false when there was nothing to put back (a target exists, or no
  // acceptable `previous`).
  Result<bool> putBackPrevious(const std::function<bool(FileSystem&, FileHandle parent,
                                                        std::string_view name)>& intact);

  // The three steps of the swap, in this order; each records its undo in `steps`.
  // 1. A `previous` left from earlier is stale: it goes (no undo).
  Status clearStalePrevious(UndoableSteps& steps);
  // 2. The target, when there is one, is renamed to `previous`.
  Status setTargetAside(UndoableSteps& steps);
  // 3. The incoming folder is renamed to the target.
  Status moveIncomingIn(UndoableSteps& steps);
  // All three.
  Status run(UndoableSteps& steps);

  // Whether step 2 found a target to set aside.
  bool targetExisted() const noexcept { return targetExisted_; }

  // Once committed: deletes the old folder kept as `previous`.
  Status removePrevious();

 private:
  Status renameWithRetries(FileHandle fromDir, std::string_view from, FileHandle toDir,
                           std::string_view to);
  // The folder holding `incoming`: the stage, opened for one rename, or the parent.
  Status withIncomingFolder(const std::function<Status(FileHandle)>& use);

  FileSystem& fs_;
  RetryPause pause_;
  FileHandle parent_;
  FolderSwapNames names_;
  FolderSwapOptions options_;
  bool targetExisted_ = false;
};

// Whether `name` below `parent` exists: true, false for `FileNotFound`, or the stat's error.
Result<bool> entryExists(FileSystem& fs, FileHandle parent, std::string_view name);

}  // namespace hm
