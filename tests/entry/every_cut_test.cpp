// Every cut point of every mode: for each route (a mode from a fixed state), one run
// counts its mutating operations N (file operations and the machine changes of the
// machine record's stand-ins); then, for every k from 0 to N-1, the same run starts again
// from the same state and dies at its k-th operation, killed or by a power cut (what was
// not flushed is lost). Then come the runs the user meets next: the same mode again, then
// the next step (a preparation then the application; an application then the next
// update; an install then an update; an uninstall then a reinstall). After each cut it is
// checked that "app" holds a whole build the user had or asked for (or the next run puts
// one back), that the user's data outside "app" is untouched, that the next run of the
// same mode succeeds (an application may fail once, with the old build kept, when the
// next update overcomes it), that no run fails the same way twice in a row (a wedge), and
// that after the runs that follow nothing of the cut run remains: the machine ends as it
// does when nothing was cut.
//
// Each case is one route, printing its figures; scripts/every-cut runs them all in one go.
// The modes' diagnostic lines go to the null device unless HM_EVERY_CUT_VERBOSE is set;
// HM_EVERY_CUT_OPERATIONS prints each route's operations, HM_EVERY_CUT_ONLY=k tries only
// the cut point k and HM_EVERY_CUT_TRACE prints what each run after a cut came to.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/entry/cut_world.h"

namespace hm::test {
namespace {

using StepRun = std::function<Status(CutWorld&)>;

// One run the user meets after the cut, and what "app" must hold after it (when it
// succeeds).
struct Step {
  std::string name;
  StepRun run;
  std::set<int> builds;  // empty: no rule (an uninstall)
  std::function<bool(CutWorld&)> reached;  // more to check after a success, when given
};

struct Route {
  std::string name;
  std::function<void(CutWorld&)> arrange;  // the fixed state, made by real runs
  StepRun cut;                             // the run that is cut
  std::function<void(CutWorld&)> arm = [](CutWorld&) {};  // one-off failures of that run
  std::set<int> buildsAfterCut;            // what "app" may hold once the same mode ran again
  Step again;                              // the same mode again
  bool againMayFail = false;               // an application: the next update overcomes it
  std::vector<Step> then;                  // the next steps of the sequence
  // An uninstall that deletes the data: what a cut leaves of the user's folder is the
  // user's, whatever it is (no sweep may take the user's files).
  bool deletesData = false;
};

std::string outcome(const Status& status) { return status ? "ok" : std::string(errorName(status.error())); }

std::string buildText(const std::optional<int>& build) {
  return build ? "build " + std::to_string(*build) : "no whole build";
}

// What the cut runs came to, for the route's summary.
struct Findings {
  std::size_t points = 0;
  std::size_t nextRunFailures = 0;
  std::size_t wedges = 0;
  std::size_t lostApp = 0;
  std::size_t lostData = 0;
  std::size_t leftovers = 0;
  std::vector<std::string> details;

  std::size_t total() const { return nextRunFailures + wedges + lostApp + lostData + leftovers; }
  void note(std::size_t& counter, std::string detail) {
    ++counter;
    if (details.size() < 40) details.push_back(std::move(detail));
  }
};

// The differences between two descriptions of the machine, each line marked.
std::string difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::set<std::string> want(expected.begin(), expected.end());
  std::set<std::string> have(actual.begin(), actual.end());
  std::string text;
  for (const auto& line : have) {
    if (!want.contains(line)) text += "\n      + " + line.substr(0, 160);
  }
  for (const auto& line : want) {
    if (!have.contains(line)) text += "\n      - " + line.substr(0, 160);
  }
  return text;
}

class EveryCut {
 public:
  explicit EveryCut(const Route& route) : route_(route) {}

  Findings run() {
    route_.arrange(world_);
    start_ = world_.save();

    // The run without a cut: how many operations it makes, and where the machine ends.
    world_.fs.keepMutationLog(true);
    world_.fs.startCounting();
    route_.arm(world_);
    const Status whole = route_.cut(world_);
    const std::size_t count = world_.fs.mutationCount();
    operations_ = world_.fs.mutationLog();
    if (std::getenv("HM_EVERY_CUT_OPERATIONS") != nullptr) std::cout << route_.name << ":" << join(operations_) << "\n";
    disarm();
    Findings reference;
    follow(reference, "without a cut (" + outcome(whole) + ")");
    EXPECT_EQ(reference.total(), 0u) << route_.name << ": the route fails without a cut:" << join(reference.details);
    expected_ = world_.describe(!route_.deletesData);

    Findings findings;
    for (CutForm form : {CutForm::kill, CutForm::powerCut}) {
      for (std::size_t k = 0; k < count; ++k) {
        if (const char* only = std::getenv("HM_EVERY_CUT_ONLY"); only != nullptr && std::to_string(k) != only) continue;
        ++findings.points;
        world_.load(start_);
        route_.arm(world_);
        world_.fs.startCounting(k, form);
        (void)route_.cut(world_);
        disarm();
        std::string at = std::string(form == CutForm::kill ? "killed" : "power cut") + " at " +
                         (k < operations_.size() ? operations_[k] : std::to_string(k));
        if (!follow(findings, at)) continue;
        if (auto diff = difference(expected_, world_.describe(!route_.deletesData)); !diff.empty()) {
          findings.note(findings.leftovers, at + ": the machine ends otherwise than without a cut:" + diff);
        }
      }
    }
    operationCount_ = count;
    return findings;
  }

  std::size_t operationCount() const { return operationCount_; }

  static std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n    " + line;
    return text;
  }

 private:
  void disarm() {
    world_.fs.stopCutting();
    world_.fs.dropAllHandles();
    world_.machine.failRegistrations(0);
    world_.machine.failLaunches(0);
  }

  // A step, and once more when it failed: the same failure twice is a wedge.
  bool runStep(Findings& findings, const std::string& at, const Step& step, bool mayFailOnce) {
    world_.lastFailedMode.clear();
    Status first = step.run(world_);
    if (std::getenv("HM_EVERY_CUT_TRACE") != nullptr) {
      std::cout << at << ": " << step.name << ": " << outcome(first) << " " << world_.lastFailedMode << "\n";
    }
    if (!first) {
      // Only an application may fail once: a preparation on the way must not.
      mayFailOnce = mayFailOnce && world_.lastFailedMode == "application";
      const std::string failedMode = world_.lastFailedMode;
      Status retry = step.run(world_);
      if (!retry && retry.error() == first.error()) {
        findings.note(findings.wedges, at + ": " + step.name + " fails twice with " + outcome(first) + " (" +
                                           failedMode + ")");
        return false;
      }
      if (!mayFailOnce) {
        findings.note(findings.nextRunFailures, at + ": " + step.name + " failed with " + outcome(first) + " (" +
                                                    failedMode + "), then " + outcome(retry));
      }
      if (!retry) return false;
    }
    if (!step.builds.empty() && !step.builds.contains(world_.installedBuild().value_or(0))) {
      findings.note(findings.lostApp, at + ": after " + step.name + " \"app\" holds " +
                                          buildText(world_.installedBuild()));
      return false;
    }
    if (step.reached && !step.reached(world_)) {
      findings.note(findings.nextRunFailures, at + ": " + step.name + " did not leave what it must");
      return false;
    }
    return true;
  }

  void checkData(Findings& findings, const std::string& at, const std::string& when) {
    if (!route_.deletesData && !world_.userDataIntact()) {
      findings.note(findings.lostData, at + ": the user's data is gone " + when);
    }
  }

  // What the user meets after the cut run; false when a run stopped the sequence.
  bool follow(Findings& findings, const std::string& at) {
    checkData(findings, at, "after the cut");
    Step again = route_.again;
    if (!route_.buildsAfterCut.empty()) again.builds = route_.buildsAfterCut;
    if (!runStep(findings, at, again, route_.againMayFail)) return false;
    checkData(findings, at, "after " + again.name);
    for (const Step& step : route_.then) {
      if (!runStep(findings, at, step, false)) return false;
      checkData(findings, at, "after " + step.name);
    }
    return true;
  }

  const Route& route_;
  CutWorld world_;
  CutWorld::State start_;
  std::vector<std::string> operations_;
  std::vector<std::string> expected_;
  std::size_t operationCount_ = 0;
};

// Thousands of runs would fill the log with the modes' diagnostic lines.
class QuietStandardError {
 public:
  QuietStandardError() {
    if (std::getenv("HM_EVERY_CUT_VERBOSE") != nullptr) return;
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    null_ = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_ != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, null_);
  }
  ~QuietStandardError() {
    if (null_ == INVALID_HANDLE_VALUE) return;
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(null_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  HANDLE saved_ = INVALID_HANDLE_VALUE;
  HANDLE null_ = INVALID_HANDLE_VALUE;
};

void enumerate(const Route& route) {
  const auto began = std::chrono::steady_clock::now();
  QuietStandardError quiet;
  EveryCut cuts(route);
  Findings findings = cuts.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::ostringstream summary;
  summary << "[every cut] " << route.name << ": " << cuts.operationCount() << " operations, " << findings.points
          << " cut points tried, next-run failures " << findings.nextRunFailures << ", wedges "
          << findings.wedges << ", lost app " << findings.lostApp << ", lost data " << findings.lostData
          << ", leftovers " << findings.leftovers << " (" << static_cast<int>(seconds * 10) / 10.0 << " s)";
  std::cout << summary.str() << EveryCut::join(findings.details) << std::endl;
  EXPECT_EQ(findings.total(), 0u) << summary.str();
}

// --- the steps ---------------------------------------------------------------------------

Step installStep(int build) {
  return {"the install of build " + std::to_string(build), [build](CutWorld& w) { return w.install(build); },
          {build}};
}
Step prepareStep(int build, int installed) {
  return {"the preparation of build " + std::to_string(build), [build](CutWorld& w) { return w.prepare(build); },
          {installed}, [build](CutWorld& w) { return w.preparedExactly(build); }};
}
Step applyStep(int build) {
  return {"the application of build " + std::to_string(build), [build](CutWorld& w) { return w.apply(build); },
          {build}};
}
Step resumeUpdateStep(int build) {
  return {"the resumed update to build " + std::to_string(build),
          [build](CutWorld& w) { return w.resumeUpdate(build); }, {build}};
}
Step finishUpdateStep(int build) {
  return {"the update to build " + std::to_string(build), [build](CutWorld& w) { return w.finishUpdate(build); },
          {build}};
}
Step uninstallStep(bool deleteData) {
  return {deleteData ? "the uninstall with the data" : "the uninstall", [deleteData](CutWorld& w) {
            return w.uninstall(deleteData);
          }, {}};
}

void installed(CutWorld& w, int build) {
  ASSERT_TRUE(w.install(build));
  w.addUserData();
}

// The machine cut off in the middle of an application of build 2, at the first operation
// after the one `cutAfter` names.
void interruptedApplication(CutWorld& w, const std::string& cutAfter) {
  const CutWorld::State before = w.save();
  w.fs.keepMutationLog(true);
  w.fs.startCounting();
  ASSERT_TRUE(w.apply(2));
  std::optional<std::size_t> at;
  const auto log = w.fs.mutationLog();
  for (std::size_t i = 0; i < log.size() && !at; ++i) {
    if (log[i].find(cutAfter) != std::string::npos) at = i + 1;
  }
  ASSERT_TRUE(at) << "no operation \"" << cutAfter << "\" in the application";
  w.load(before);
  w.fs.startCounting(*at);
  (void)w.apply(2);
  w.fs.stopCutting();
  w.fs.dropAllHandles();
}

// --- the routes --------------------------------------------------------------------------

TEST(EveryCut, InstallFresh) {
  enumerate({.name = "install, fresh",
             .arrange = [](CutWorld&) {},
             .cut = [](CutWorld& w) { return w.install(1); },
             .again = installStep(1),
             .then = {finishUpdateStep(2)}});
}

TEST(EveryCut, InstallOverAnInstalledVersion) {
  enumerate({.name = "install, over an installed version",
             .arrange = [](CutWorld& w) { installed(w, 1); },
             .cut = [](CutWorld& w) { return w.install(2); },
             .again = installStep(2),
             .then = {finishUpdateStep(3)}});
}

// The preparation of `build` beside build 1 (and what `besides` lays out), then its
// application.
Route preparationRoute(std::string name, int build, std::function<void(CutWorld&)> besides = {}) {
  return {.name = std::move(name),
          .arrange = [besides](CutWorld& w) {
            installed(w, 1);
            if (besides) besides(w);
          },
          .cut = [build](CutWorld& w) { return w.prepare(build); },
          .again = prepareStep(build, 1),
          .then = {applyStep(build)}};
}

TEST(EveryCut, PreparationByPatches) { enumerate(preparationRoute("preparation, patch chain", 3)); }

TEST(EveryCut, PreparationByTheFullArchive) {
  enumerate(preparationRoute("preparation, full archive", 2, [](CutWorld& w) { w.withholdPatch(1); }));
}

TEST(EveryCut, PreparationReusingAPreparedStage) {
  enumerate(preparationRoute("preparation, reuse of a prepared stage", 2,
                             [](CutWorld& w) { ASSERT_TRUE(w.prepare(2)); }));
}

TEST(EveryCut, PreparationDiscardingAnObsoleteOne) {
  enumerate(preparationRoute("preparation, discard of an obsolete one", 2,
                             [](CutWorld& w) { ASSERT_TRUE(w.prepare(3)); }));
}

TEST(EveryCut, PreparationBesideAStalePrevious) {
  enumerate(preparationRoute("preparation, beside a stale previous", 2,
                             [](CutWorld& w) { w.layOutPartialBundle(w.app + ".previous", 1, 5); }));
}

TEST(EveryCut, PreparationAfterAnInterruptedStage) {
  enumerate(preparationRoute("preparation, after an interrupted stage", 2, [](CutWorld& w) {
    w.layOutPartialBundle(w.app + ".prepare-0123456789abcdef0123456789abcdef\\CutApp", 2, 6);
  }));
}

// The application of build 2, prepared beside build 1; then the update to build 3.
Route applicationRoute(std::string name, std::function<void(CutWorld&)> besides = {},
                       std::function<void(CutWorld&)> arm = [](CutWorld&) {}) {
  return {.name = std::move(name),
          .arrange = [besides](CutWorld& w) {
            installed(w, 1);
            ASSERT_TRUE(w.prepare(2));
            if (besides) besides(w);
          },
          .cut = [](CutWorld& w) { return w.apply(2); },
          .arm = std::move(arm),
          .buildsAfterCut = {1, 2},
          .again = resumeUpdateStep(2),
          .againMayFail = true,
          .then = {finishUpdateStep(2), finishUpdateStep(3)}};
}

TEST(EveryCut, ApplicationThatSucceeds) { enumerate(applicationRoute("application, success")); }

TEST(EveryCut, ApplicationWhoseIntegrationFailsAndIsRolledBack) {
  enumerate(applicationRoute("application, integration failing and rolled back", {},
                             [](CutWorld& w) { w.machine.failRegistrations(1); }));
}

TEST(EveryCut, ApplicationWhoseLaunchFails) {
  enumerate(applicationRoute("application, launch failing", {}, [](CutWorld& w) { w.machine.failLaunches(1); }));
}

TEST(EveryCut, ApplicationBesideAStalePrevious) {
  enumerate(applicationRoute("application, beside a stale previous",
                             [](CutWorld& w) { w.layOutPartialBundle(w.app + ".previous", 1, 5); }));
}

TEST(EveryCut, ApplicationAfterAnInterruptedApplication) {
  // Cut after the new build moved in: build 2 runs, half integrated, and updates itself.
  enumerate({.name = "application, after an interrupted application",
             .arrange = [](CutWorld& w) {
               installed(w, 1);
               ASSERT_TRUE(w.prepare(2));
               interruptedApplication(w, "CutApp -> " + w.app);
               ASSERT_EQ(w.installedBuild(), 2);
               ASSERT_TRUE(w.prepare(3));
             },
             .cut = [](CutWorld& w) { return w.apply(3); },
             .buildsAfterCut = {2, 3},
             .again = resumeUpdateStep(3),
             .againMayFail = true,
             .then = {finishUpdateStep(3), finishUpdateStep(4)}});
}

TEST(EveryCut, RecoveryOfAnInterruptedRun) {
  // Cut after "app" went aside: nothing can start the application; the scheduled task
  // starts the same helper with the same plan again.
  enumerate({.name = "interrupted-run recovery",
             .arrange = [](CutWorld& w) {
               installed(w, 1);
               ASSERT_TRUE(w.prepare(2));
               interruptedApplication(w, w.app + " -> " + w.app + ".previous");
               ASSERT_EQ(w.installedBuild(), std::nullopt);
             },
             .cut = [](CutWorld& w) { return w.applyAgain(); },
             .buildsAfterCut = {1, 2},
             .again = {"the same helper again", [](CutWorld& w) -> Status {
                         Status again = w.applyAgain();
                         return again || again.error() == CutWorld::kNothingToRun ? Status{} : again;
                       }},
             .againMayFail = true,
             .then = {finishUpdateStep(2), finishUpdateStep(3)}});
}

TEST(EveryCut, UninstallKeepingTheData) {
  enumerate({.name = "uninstall, keep data",
             .arrange = [](CutWorld& w) { installed(w, 1); },
             .cut = [](CutWorld& w) { return w.uninstall(false); },
             .again = uninstallStep(false),
             .then = {installStep(1), finishUpdateStep(2)}});
}

TEST(EveryCut, UninstallDeletingTheData) {
  enumerate({.name = "uninstall, delete data",
             .arrange = [](CutWorld& w) { installed(w, 1); },
             .cut = [](CutWorld& w) { return w.uninstall(true); },
             .again = uninstallStep(true),
             .then = {installStep(1), finishUpdateStep(2)},
             .deletesData = true});
}

TEST(EveryCut, RegistrationRefresh) {
  enumerate({.name = "registration refresh",
             .arrange = [](CutWorld& w) { installed(w, 1); },
             .cut = [](CutWorld& w) { return w.refreshRegistration(); },
             .again = {"the refresh", [](CutWorld& w) { return w.refreshRegistration(); }, {1}},
             .then = {uninstallStep(false)}});
}

TEST(EveryCut, RegistrationRefreshAfterAnUpdate) {
  enumerate({.name = "registration refresh after an update",
             .arrange = [](CutWorld& w) {
               installed(w, 1);
               ASSERT_TRUE(w.update(2));
             },
             .cut = [](CutWorld& w) { return w.refreshAfterUpdate(); },
             .again = {"the refresh", [](CutWorld& w) { return w.refreshAfterUpdate(); }, {2}},
             .then = {uninstallStep(false)}});
}

}  // namespace
}  // namespace hm::test
