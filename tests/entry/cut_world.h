#pragma once
// One user's machine with one application, held in memory, on which the extractor's modes
// run in this process: the user's folders on the in-memory file system, the stand-in
// machine beside it, an update service on the loopback interface serving builds 1 to 4 of
// "Cut App" (com.hollowmere.cuts, stable) as full archives and as patches from each build
// to the next, and the steps a user meets: an install, an update's preparation and
// application, an uninstall, a registration refresh. Each step runs the real mode, then
// what it started (the clean-up copy of an uninstall, the self-deleting scripts), and does
// what the running application does around it: writes the request or plan and the update
// helper's copy, and reads and removes its documents afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/foundation/error.h"
#include "tests/entry/standin_machine.h"
#include "tests/support/memory_file_system.h"
#include "tests/updates/loopback_http_server.h"

namespace hm::test {

class CutWorld {
 public:
  CutWorld();
  ~CutWorld();
  CutWorld(const CutWorld&) = delete;
  CutWorld& operator=(const CutWorld&) = delete;

  MemoryFileSystem fs;
  StandInMachine machine;

  // The user's folders and the install's places.
  const std::string profile;
  const std::string localAppData;
  const std::string temp;
  const std::string desktop;
  const std::string programs;
  const std::string identifierFolder;
  const std::string root;
  const std::string app;
  const std::string selfExtraction;
  // A file of the user's own beside the application: never touched but by an uninstall
  // that deletes the data.
  const std::string userData;

  // --- The steps. Each returns its mode's result. ---
  // The installer package of `build`, run as the installer runs it (under the install
  // mutex, the transaction and Windows integration).
  Status install(int build);
  // The running application asks for `build` to be prepared (a request from the build
  // installed now).
  Status prepare(int build);
  // The running application applies the prepared `build` as the prepared-update document
  // names it: `kNothingToRun` when no document names that build.
  Status apply(int build);
  // The same helper copy, with the same plan, run once more (the scheduled task starts it
  // again after the machine was cut off in the middle).
  Status applyAgain();
  // Preparation and then application, as the running application updates itself.
  Status update(int build);
  // An update to `build` unless it is already installed: a preparation (which reuses a
  // stage prepared before) and an application.
  Status finishUpdate(int build);
  // After an application that was cut off: the application updates itself to `build` if
  // it must, and the scheduled task starts the same helper with the same plan again when
  // both are still there; the task first when the application cannot start.
  Status resumeUpdate(int build);
  // The quiet uninstall from the list of installed programs, then the clean-up copy it
  // hands over to: nothing when no entry is left in the list.
  Status uninstall(bool deleteData);
  // "--refresh-registration" run as the installed "uninstall.exe".
  Status refreshRegistration();
  // "--refresh-registration-from-update" from a temporary copy the application made (the
  // one it made before while that is still there).
  Status refreshAfterUpdate();

  // The mode whose run failed first since it was cleared ("preparation", "application",
  // ...), for telling an application that may fail once from a preparation that must not.
  std::string lastFailedMode;

  // The patch from `from` to the next build is not served (the full archive is).
  void withholdPatch(int from);

  // --- What is on the machine. ---
  // The build "app" holds exactly (every entry and byte), or none.
  std::optional<int> installedBuild() const;
  // Whether "app.prepared-build<n>" holds exactly that build's bundle.
  bool preparedExactly(int build) const;
  void addUserData();
  // True when the user's file is as it was laid out, or none was.
  bool userDataIntact() const;
  // Lays out `path` as a copy of part of a build's bundle (a set-aside or half-written folder).
  void layOutPartialBundle(const std::string& path, int build, std::size_t entries);

  // Everything that makes up the machine, to start again from.
  struct State {
    std::shared_ptr<const MemoryFileSystem::Snapshot> files;
    StandInMachine::Registry registry;
    std::uint32_t transactions = 0;
    std::optional<std::string> lastHelper;
    std::optional<std::string> lastPlan;
    std::optional<std::string> lastRefreshCopy;
    bool hasUserData = false;
  };
  State save() const;
  void load(const State& state);

  // The machine's state as text lines ("F <path> = <content>", "R <key> <name> = <value>"),
  // for comparing two machines; the uninstall manifest's content is left out (each write
  // draws a new nonce), and with `withUserData` false the user's own folder too.
  std::vector<std::string> describe(bool withUserData = true) const;

  // The error a step gives when there is nothing the user could run for it.
  static constexpr Error kNothingToRun = Error::FileNotFound;

 private:
  struct Build;
  const Build& build(int number) const;
  std::string newTransactionId();
  // Runs the mode `run` as the program at `ownPath`, then what it started.
  Status runProgram(const std::string& ownPath, const std::function<Status()>& run);
  Status noted(std::string_view mode, Status result);
  void runStarted();
  void runCleanupScript(const StandInMachine::Started& started);
  Status runHelper(const std::string& helper, const std::string& plan);
  // The helper and plan of an earlier application, when both are still there.
  Status runHelperAgain(const std::string& helper, const std::string& plan);
  std::optional<std::string> installedHash() const;

  std::unique_ptr<LoopbackHttpServer> server_;
  std::vector<Build> builds_;
  std::uint32_t transactions_ = 0;
  std::optional<std::string> lastHelper_;
  std::optional<std::string> lastPlan_;
  std::optional<std::string> lastRefreshCopy_;
  bool hasUserData_ = false;
};

}  // namespace hm::test
