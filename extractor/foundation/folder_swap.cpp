// Putting a new folder in place of an installed one, step by step with undo.

#include "extractor/foundation/folder_swap.h"

#include <chrono>
#include <thread>
#include <utility>

namespace hm {

void sleepBetweenTries(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Status UndoableSteps::run(std::string_view step, const Action& apply, Action undo) {
  lastStep_ = step;
  HM_TRY(apply());
  applied_.push_back({step, std::move(undo)});
  return {};
}

Status UndoableSteps::runUndoneAfterTheRest(std::string_view step, const Action& apply, Action undo) {
  lastStep_ = step;
  applied_.insert(applied_.begin(), Applied{step, std::move(undo)});
  return apply();
}

std::optional<UndoableSteps::UndoFailure> UndoableSteps::undoAll() {
  while (!applied_.empty()) {
    Applied& last = applied_.back();
    if (last.undo) {
      if (auto undone = last.undo(); !undone) return UndoFailure{last.step, undone.error()};
    }
    applied_.pop_back();
  }
  return std::nullopt;
}

Result<bool> entryExists(FileSystem& fs, FileHandle parent, std::string_view name) {
  auto st = fs.statAt(parent, name);
  if (st) return true;
  if (st.error() == Error::FileNotFound) return false;
  return fail(st.error());
}

FolderSwap::FolderSwap(FileSystem& fs, RetryPause pause, FileHandle parent, FolderSwapNames names,
                       FolderSwapOptions options)
    : fs_(fs), pause_(std::move(pause)), parent_(parent), names_(std::move(names)), options_(options) {
  if (options_.attempts < 1) options_.attempts = 1;
}

Status FolderSwap::renameWithRetries(FileHandle fromDir, std::string_view from, FileHandle toDir,
                                     std::string_view to) {
  Status last;
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    last = fs_.rename(fromDir, from, toDir, to, false);
    if (last) return {};
    if (attempt < options_.attempts && pause_) pause_(options_.pauseMilliseconds);
  }
  return last;
}

Status FolderSwap::withIncomingFolder(const std::function<Status(FileHandle)>& use) {
  if (names_.stage.empty()) return use(parent_);
  // Opened for this rename only: the stage itself may be moved or deleted in between.
  HM_TRY_ASSIGN(auto stage, openDirectoryOwned(fs_, parent_, names_.stage));
  return use(stage.get());
}

Result<bool> FolderSwap::putBackPrevious(const IntactCopyRule& intact) {
  HM_TRY_ASSIGN(bool target, entryExists(fs_, parent_, names_.target));
  if (target) return false;
  HM_TRY_ASSIGN(bool previous, entryExists(fs_, parent_, names_.previous));
  if (!previous || !intact(fs_, parent_, names_.previous)) return false;
  HM_TRY(renameWithRetries(parent_, names_.previous, parent_, names_.target));
  return true;
}

Result<bool> FolderSwap::keepIntactCopy(const IntactCopyRule& intact) {
  HM_TRY_ASSIGN(bool target, entryExists(fs_, parent_, names_.target));
  if (!target) return putBackPrevious(intact);
  HM_TRY_ASSIGN(bool previous, entryExists(fs_, parent_, names_.previous));
  if (!previous || intact(fs_, parent_, names_.target) || !intact(fs_, parent_, names_.previous)) {
    return false;
  }
  // A cut between the two leaves no target and the intact copy as `previous`: what
  // `putBackPrevious` repairs.
  HM_TRY(setAside(names_.target, names_.incoming + ".replaced"));
  HM_TRY(renameWithRetries(parent_, names_.previous, parent_, names_.target));
  return true;
}

Status FolderSwap::setAside(std::string_view name, std::string_view asideName) {
  if (names_.aside.empty()) return removeTree(fs_, parent_, name);
  if (auto made = fs_.makeDirectory(parent_, names_.aside); !made && made.error() != Error::PathAlreadyExists) {
    return made;
  }
  HM_TRY_ASSIGN(auto aside, openDirectoryOwned(fs_, parent_, names_.aside));
  if (auto leftover = fs_.statAt(aside.get(), asideName); leftover) (void)removeTree(fs_, aside.get(), asideName);
  HM_TRY(renameWithRetries(parent_, name, aside.get(), asideName));
  (void)removeTree(fs_, aside.get(), asideName);
  return {};
}

Status FolderSwap::clearStalePrevious(UndoableSteps& steps) {
  return steps.run(kClearStalePreviousStep, [&]() -> Status {
    HM_TRY_ASSIGN(bool previous, entryExists(fs_, parent_, names_.previous));
    if (!previous) return {};
    return setAside(names_.previous, names_.incoming + ".previous");
  });
}

Status FolderSwap::setTargetAside(UndoableSteps& steps) {
  HM_TRY_ASSIGN(targetExisted_, entryExists(fs_, parent_, names_.target));
  if (!targetExisted_) return {};
  return steps.run(
      kSetTargetAsideStep,
      [&] { return renameWithRetries(parent_, names_.target, parent_, names_.previous); },
      [this] { return renameWithRetries(parent_, names_.previous, parent_, names_.target); });
}

Status FolderSwap::moveIncomingIn(UndoableSteps& steps) {
  return steps.run(
      kMoveIncomingInStep,
      [&] {
        return withIncomingFolder([&](FileHandle from) {
          return renameWithRetries(from, names_.incoming, parent_, names_.target);
        });
      },
      // Back where it came from, so that it goes with the stage.
      [this] {
        return withIncomingFolder([&](FileHandle to) {
          return renameWithRetries(parent_, names_.target, to, names_.incoming);
        });
      });
}

Status FolderSwap::run(UndoableSteps& steps) {
  HM_TRY(clearStalePrevious(steps));
  HM_TRY(setTargetAside(steps));
  return moveIncomingIn(steps);
}

Status FolderSwap::removePrevious() {
  HM_TRY_ASSIGN(bool previous, entryExists(fs_, parent_, names_.previous));
  if (!previous) return {};
  return removeTree(fs_, parent_, names_.previous);
}

}  // namespace hm
