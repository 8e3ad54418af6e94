#pragma once
// Putting a new folder in place of an installed one ("app", "self-extraction") so that a
// failure at any point leaves the old one working: the old folder is renamed aside as
// "<target>.previous", the new one renamed in, and on failure each step is undone, last
// first. Every rename is relative to the folder handle that holds both names, and is tried
// again while something holds a file in the way, pausing through the clock the caller
// passes in.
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

  // Applies a step that writes what describes the state the steps before it made (the
  // registration of the folder they moved in), undone by writing it again for the state
  // their undos give back: its undo runs once every other step is undone, and is kept
  // even when the step fails, since a step that writes several places may stop part way.
  Status runUndoneAfterTheRest(std::string_view step, const Action& apply, Action undo);

  // Undoes every applied step, last first. Stops at the first undo that fails and returns
  // it; the steps before it stay applied (and recorded).
  std::optional<UndoFailure> undoAll();

  // What was applied stays: nothing is undone any more.
  void commit() noexcept { applied_.clear(); }

  bool empty() const noexcept { return applied_.empty(); }

  // The step most recently begun, whether it was applied or failed ("" before the first);
  // kept by `commit` and `undoAll`.
  std::string_view lastStep() const noexcept { return lastStep_; }

 private:
  struct Applied {
    std::string_view step;
    Action undo;
  };
  std::vector<Applied> applied_;
  std::string_view lastStep_;
};

// Step names of a `FolderSwap`, as `UndoFailure::step` and `lastStep` report them.
inline constexpr std::string_view kClearStalePreviousStep = "clear stale previous";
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
  // Where a stale copy goes before it is deleted: a folder below the parent, made when
  // missing, that later runs sweep by its name ("app.update-<id>"; it may be the stage).
  // Renamed whole, a copy is out of the way whatever file is held open in it, and what
  // cannot be deleted now goes with that folder. Never a folder that a later run verifies
  // (a prepared stage): a copy left there by a cut would fail it on every run. Empty: a
  // stale copy is deleted in place, and a failure to delete it stops the swap.
  std::string aside;
};

struct FolderSwapOptions {
  int attempts = 60;                   // tries of each rename
  std::uint32_t pauseMilliseconds = 500;  // between two tries
};

// Whether `name` below `parent` holds a copy worth keeping (an installed version).
using IntactCopyRule = std::function<bool(FileSystem&, FileHandle parent, std::string_view name)>;

class FolderSwap {
 public:
  FolderSwap(FileSystem& fs, RetryPause pause, FileHandle parent, FolderSwapNames names,
             FolderSwapOptions options = {});

  // What a swap stopped between its two renames leaves: no target, the old folder as
  // `previous`. When `intact` accepts it, `previous` is renamed back to the target and
  // true returned; false when there was nothing to put back (a target exists, or no
  // acceptable `previous`).
  Result<bool> putBackPrevious(const IntactCopyRule& intact);

  // Before a swap that is about to replace the target: of the target and `previous`, the
  // copy that `intact` accepts is the one kept in the target's place, so that neither a
  // damaged target nor a partial `previous` can stop every later swap, and the only intact
  // copy is never the one that goes. A missing target: `putBackPrevious`. An intact target
  // stays (a `previous` beside it is stale). A target that is not intact beside an intact
  // `previous`: the target is set aside (see `FolderSwapNames::aside`) and `previous`
  // renamed back in its place; true is returned. Neither intact: nothing intact is lost,
  // the target stays and `previous` is stale. Nothing here is undone later: what it leaves
  // is the installed version in place.
  Result<bool> keepIntactCopy(const IntactCopyRule& intact);

  // The three steps of the swap, in this order; each records its undo in `steps`.
  // 1. A `previous` left from earlier is stale: it goes, set aside or deleted (no undo).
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
  // Sets `name` below the parent aside as `asideName` in the aside folder and deletes it
  // there best effort, or, without an aside folder, deletes it in place.
  Status setAside(std::string_view name, std::string_view asideName);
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
