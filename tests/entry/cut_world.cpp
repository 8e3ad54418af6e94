/*
 * Builds four builds of one application and lets the installer, update and uninstall modes act on
 * them in an in-memory machine. A step that runs a mode goes through runProgram, which sets the
 * running program, runs the mode, drops its handles and then runs whatever it started. The steps
 * share the file system, the registry, a transaction counter and the paths of the last helper,
 * plan and refresh copy; save and load carry these together. Order matters: apply needs the
 * document a preparation left, and applyAgain needs the helper and plan an earlier apply wrote.
 */
#include "tests/entry/cut_world.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/environment.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/sha256.h"
#include "extractor/installer/install_transaction.h"
#include "extractor/integration/registration/registration_modes.h"
#include "extractor/integration/temporary_copies/temporary_folder_sweep.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/uninstall/uninstall_modes.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "extractor/integration/shell/uninstall_registry.h"
#include "extractor/updates/application/apply_update_mode.h"
#include "extractor/updates/preparation/prepare_update_mode.h"
#include "tests/support/tar_builder.h"
#include "tests/updates/patch_writer.h"

namespace hm::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kIdentifier = "com.hollowmere.cuts";
constexpr std::string_view kChannel = "stable";
constexpr std::string_view kName = "Cut App";
constexpr std::string_view kBundle = "CutApp";
constexpr int kBuilds = 4;
constexpr std::string_view kPreparedDocument = ".hollowmere-prepared-update.json";
constexpr std::string_view kManifest = ".hollowmere-uninstall.json";

// The process id gives test processes running side by side different profiles, and so different
// roots to pass to acquireInstallMutex. Within one process the path stays the same.
std::string profileFolder() { return "C:\\Users\\cut" + std::to_string(GetCurrentProcessId()); }

std::string hashOf(int build) { return "build" + std::to_string(build); }
std::string versionOf(int build) { return std::to_string(build) + ".0.0"; }
std::string artifactOf(int build) { return "stable-win-x64-" + versionOf(build) + ".tar.zst"; }

// A process id that names no process: the helper finds the application gone at once.
std::uint32_t goneProcessId() {
  // The static runs the command once per test process. Waiting for the exit before the id is
  // returned is what makes the process gone by the time a plan names it; 0 means that it could not
  // be started.
  static const std::uint32_t pid = [] {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring line = L"C:\\windows\\system32\\cmd.exe /c exit 0";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
      return 0u;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<std::uint32_t>(pi.dwProcessId);
  }();
  return pid;
}

bool isApplicationDocument(std::string_view name) {
  auto leaf = pathLeaf(name);
  // The dash after "prepare" matters: ".hollowmere-prepared-update.json" does not match and so
  // stays in what describe lists. A ".result.json" document does match, through the second prefix.
  return (leaf.starts_with(".hollowmere-prepare-") && leaf.ends_with(".json") && leaf != ".hollowmere-prepare.lock") ||
         (leaf.starts_with(".hollowmere-update-") && leaf.ends_with(".json"));
}

}  // namespace

// One build of the application: its tar, the archive and the tree its bundle folder holds.
struct CutWorld::Build {
  int number = 0;
  // Kept uncompressed because the patches are computed between tars and a request carries the
  // tar's digest and size.
  std::string tar;
  std::string compressed;
  std::vector<MemoryFileSystem::TreeEntry> tree;  // below the bundle folder
};

// Members are initialised in the order the class declares them. machine comes before profile, so
// it calls profileFolder() itself, and each later path may use only those declared above it.
CutWorld::CutWorld()
    : machine(fs, profileFolder() + "\\Desktop",
              profileFolder() + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"),
      profile(profileFolder()),
      localAppData(profile + "\\AppData\\Local"),
      temp(localAppData + "\\Temp"),
      desktop(profile + "\\Desktop"),
      programs(profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"),
      identifierFolder(localAppData + "\\" + std::string(kIdentifier)),
      root(identifierFolder + "\\" + std::string(kChannel)),
      app(root + "\\app"),
      selfExtraction(root + "\\self-extraction"),
      userData(root + "\\data\\notes.txt"),
      server_(std::make_unique<LoopbackHttpServer>(std::chrono::hours(6))) {
  // This replaces the environment for the whole process, not for this object alone; the modes
  // receive it through processEnvironment(). It has to be set before the first step runs.
  setProcessEnvironment(Environment::fromVariables({
      {"LOCALAPPDATA", localAppData},
      {"TEMP", temp},
      {"TMP", temp},
      {"USERPROFILE", profile},
      {"APPDATA", profile + "\\AppData\\Roaming"},
  }));
  fs.addDirectory(temp);
  fs.addDirectory(desktop);
  fs.addDirectory(programs);

  // The address is written into every version.json, so the server must exist before a build's
  // bytes, and with them its digest and patches, can be made.
  const std::string baseUrl = server_->url("/cut");
  for (int number = 1; number <= kBuilds; ++number) {
    Build b;
    b.number = number;
    const std::string n = std::to_string(number);
    const Json version = {{"identifier", std::string(kIdentifier)}, {"channel", std::string(kChannel)},
                          {"version", versionOf(number)},          {"hash", hashOf(number)},
                          {"name", std::string(kName)},             {"displayName", std::string(kName)},
                          {"baseUrl", baseUrl}};
    std::string strings;
    for (int line = 0; line < 40; ++line) strings += "string " + std::to_string(line) + " of build " + n + "\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"bin\\launcher.exe", "MZ launcher of build " + n},
        {"bin\\main.exe", "MZ main of build " + n},
        {"Resources\\version.json", version.dump()},
        {"Resources\\build.json", "{\"mainProcess\":\"main.exe\"}"},
        {"Resources\\uninstall", "MZ uninstall manager of build " + n},
        {"Resources\\main.js", "console.log(" + n + ")\n"},
        {"Resources\\data\\strings.txt", strings},
    };
    TarBuilder tar;
    // Going through a scratch file system gives the expected tree the same form and order as a
    // later treeBelow of the installed folder, which sameTree relies on.
    MemoryFileSystem laidOut;  // the tree as the file system lists it
    tar.dir(std::string(kBundle) + "/");
    for (const char* folder : {"bin", "Resources", "Resources\\data"}) {
      std::string name = folder;
      // Tar names use forward slashes while the file system paths use backslashes, so
      // "Resources\data" is archived as "CutApp/Resources/data/".
      std::replace(name.begin(), name.end(), '\\', '/');
      tar.dir(std::string(kBundle) + "/" + name + "/");
      laidOut.addDirectory("C:\\bundle\\" + std::string(folder));
    }
    for (const auto& [path, content] : files) {
      std::string name = path;
      std::replace(name.begin(), name.end(), '\\', '/');
      tar.file(std::string(kBundle) + "/" + name, content, path.starts_with("bin") ? 0755 : 0644);
      laidOut.addFile("C:\\bundle\\" + path, content);
    }
    tar.end();
    b.tree = laidOut.treeBelow("C:\\bundle");
    b.tar = tar.bytes();
    b.compressed = zstdFrame(b.tar);
    server_->respond("/cut/" + artifactOf(number), CannedResponse{.body = b.compressed});
    builds_.push_back(std::move(b));
  }
  // A second loop, because a patch needs the tars of two finished builds. A patch is named after
  // the build it starts from: "stable-win-x64-build1.patch" turns build 1 into build 2. The loop
  // stops at build 3, as build 4 has no successor.
  for (int number = 1; number < kBuilds; ++number) {
    server_->respond("/cut/stable-win-x64-" + hashOf(number) + ".patch",
                     CannedResponse{.body = diffPatch(build(number).tar, build(number + 1).tar)});
  }
}

// Defined here and not in the header because destroying the vector of builds needs the complete
// Build type.
CutWorld::~CutWorld() = default;

// Build numbers start at 1, so build 1 is at index 0. A number outside 1 to 4 makes at() throw; 0
// becomes a huge index after the cast and throws too.
const CutWorld::Build& CutWorld::build(int number) const { return builds_.at(static_cast<std::size_t>(number - 1)); }

// The server's answers are not part of State, so load does not bring the patch back: it stays
// withheld for the life of this world.
void CutWorld::withholdPatch(int from) {
  server_->respond("/cut/stable-win-x64-" + hashOf(from) + ".patch", CannedResponse{.status = 404});
}

std::string CutWorld::newTransactionId() {
  char id[33];
  // Six letters and 26 padded hex digits make 32 characters, and the terminator fills the 33rd.
  // The tenth id ends in "a". As load resets the counter, runs from one saved state draw the same
  // ids.
  std::snprintf(id, sizeof id, "c0ffee%026x", ++transactions_);
  return id;
}

// --- steps ------------------------------------------------------------------------------

Status CutWorld::noted(std::string_view mode, Status result) {
  // Only the first failure is kept, so a later one in the same step does not hide where it began.
  // The caller clears the field before the next step.
  if (!result && lastFailedMode.empty()) lastFailedMode = mode;
  return result;
}

// The result is that of the mode alone; what the programs it started came to is not reported. The
// inner block closes the image handle before those programs run.
Status CutWorld::runProgram(const std::string& ownPath, const std::function<Status()>& run) {
  machine.runAs(ownPath);
  Status result;
  {
    // A running program's image cannot be deleted.
    auto image = openFileOwned(fs, FileHandle{}, ownPath, {.share = shareRead});
    // What program entry does before every mode that changes the disk.
    sweepTemporaryFolder(machine.record());
    result = run();
  }
  // Whatever the process held goes with it.
  fs.dropAllHandles();
  // This must follow the dropping of the handles, since a clean-up script deletes files the
  // program may have held. A clean-up copy runs through runProgram as well, so whatever it starts
  // is finished before this returns.
  runStarted();
  return result;
}

void CutWorld::runStarted() {
  for (const StandInMachine::Started& started : machine.takeStarted()) {
    // Argument 0 is the program to run, 2 to 4 fill the command, and an optional sixth may ask for
    // the data to be deleted. With exactly five arguments deleteData is false.
    if (started.operation == "start-cleanup-uninstaller" && started.arguments.size() >= 5) {
      CleanupUninstallerCommand command{started.arguments[2], started.arguments[3], started.arguments[4],
                                        started.arguments.size() > 5 && started.arguments[5] == "--delete-data"};
      const Machine record = machine.record();
      (void)runProgram(started.arguments[0],
                       [&] { return runCleanupUninstaller(record, command, processEnvironment()); });
    } else if (started.operation == "start-cleanup-script") {
      runCleanupScript(started);
    }
  }
}

// The batch script of the clean-up: the file it names goes once its program has exited
// (it has: the mode returned), then the script itself. An incomplete script does nothing.
void CutWorld::runCleanupScript(const StandInMachine::Started& started) {
  if (started.arguments.size() < 4) return;
  const std::string script = joinPath(started.workingDirectory, started.arguments[3]);
  auto text = fs.fileContent(script);
  auto ping = system32ToolPath("ping.exe");
  if (!text || !ping) return;
  auto target = cleanupScriptTargetName(*text, *ping);
  if (!target) return;
  // A target that is already gone counts as removed, so the script still deletes itself. On any
  // other error the script stays in place beside its target.
  if (auto removed = fs.remove(FileHandle{}, joinPath(started.workingDirectory, *target));
      !removed && removed.error() != Error::FileNotFound) {
    return;
  }
  (void)fs.remove(FileHandle{}, script);
}

Status CutWorld::install(int number) {
  const Build& b = build(number);
  return noted("install", runProgram(profile + "\\Downloads\\CutAppSetup.exe", [&]() -> Status {
    InstallerMetadata metadata;
    metadata.identifier = std::string(kIdentifier);
    metadata.name = std::string(kName);
    metadata.channel = std::string(kChannel);
    metadata.hash = hashOf(number);
    metadata.showProgress = false;
    // The mutex lives until the lambda returns, so the whole transaction runs under it. If it
    // cannot be acquired, the macro returns the error and the step is noted as a failed install.
    HM_TRY_ASSIGN(auto mutex, acquireInstallMutex(root, 0));
    // The archive is read from memory and not fetched from the server, so a withheld patch has no
    // effect on an install.
    MemoryReader reader(b.compressed);
    const Machine record = machine.record();
    return runInstallTransaction(record, ArchiveSource::fromReader(reader), metadata, selfExtraction, app,
                                 nullptr);
  }));
}

// A looser test than installedBuild: the launcher and a readable hash are enough, even when other
// files are missing or half written. It answers whether the application could start and ask for an
// update. Parsing without exceptions turns damaged JSON into no hash.
std::optional<std::string> CutWorld::installedHash() const {
  if (!fs.exists(app + "\\bin\\launcher.exe")) return std::nullopt;
  auto text = fs.fileContent(app + "\\Resources\\version.json");
  if (!text) return std::nullopt;
  auto version = Json::parse(*text, nullptr, false);
  if (version.is_discarded() || !version.contains("hash") || !version["hash"].is_string()) return std::nullopt;
  return version["hash"].get<std::string>();
}

Status CutWorld::prepare(int number) {
  // Only a running application asks for an update.
  auto base = installedHash();
  // This return bypasses noted, so lastFailedMode stays as it was: no mode ran.
  if (!base) return fail(kNothingToRun);
  const Build& b = build(number);
  const std::string id = newTransactionId();
  const std::string requestPath = root + "\\.hollowmere-prepare-" + id + ".json";
  auto digest = sha256Hex(b.tar);
  const Json request = {{"schema_version", 1},
                        {"transaction_id", id},
                        {"identifier", std::string(kIdentifier)},
                        {"channel", std::string(kChannel)},
                        {"version", versionOf(number)},
                        {"platform", "win"},
                        {"arch", "x64"},
                        {"hash", hashOf(number)},
                        {"base_hash", *base},
                        {"base_url", server_->url("/cut")},
                        {"channel_root", root},
                        {"app_bundle_path", app},
                        {"artifact_file", artifactOf(number)},
                        {"tar_sha256", digest ? *digest : std::string()},
                        {"tar_size", b.tar.size()}};
  // The request must be on the disk before the mode runs, as the command carries only its path.
  fs.addFile(requestPath, request.dump());
  Status result = runProgram(app + "\\Resources\\uninstall", [&] {
    return runPrepareUpdate(machine.record(), PrepareUpdateCommand{requestPath}, processEnvironment());
  });
  // After a cut the application is no longer there to tidy up, so the request stays where the cut
  // left it. describe skips such documents.
  if (!fs.cutReached()) fs.removeEntry(requestPath);
  return noted("preparation", result);
}

Status CutWorld::runHelper(const std::string& helper, const std::string& plan) {
  return noted("application", runProgram(helper, [&] {
    return runApplyUpdate(machine.record(), ApplyUpdateCommand{plan}, processEnvironment());
  }));
}

Status CutWorld::apply(int number) {
  if (!installedHash()) return fail(kNothingToRun);
  auto text = fs.fileContent(selfExtraction + "\\" + std::string(kPreparedDocument));
  if (!text) return fail(kNothingToRun);
  auto document = Json::parse(*text, nullptr, false);
  // The order of the tests matters: value() throws on anything but an object. A document prepared
  // for another build is treated as if none were there.
  if (document.is_discarded() || !document.is_object() || document.value("hash", "") != hashOf(number)) {
    return fail(kNothingToRun);
  }
  const std::string id = newTransactionId();
  const std::string planPath = root + "\\.hollowmere-update-" + id + ".json";
  const std::string resultPath = root + "\\.hollowmere-update-" + id + ".result.json";
  const Json plan = {{"schema_version", 2},
                     {"transaction_id", id},
                     {"identifier", std::string(kIdentifier)},
                     {"channel", std::string(kChannel)},
                     {"platform", "win"},
                     {"arch", "x64"},
                     {"version", versionOf(number)},
                     {"hash", hashOf(number)},
                     {"channel_root", root},
                     {"app_bundle_path", app},
                     {"retained_tar_path", ""},
                     {"staging_path", document.value("staging_path", "")},
                     {"recipe_path", document.value("recipe_path", "")},
                     {"recipe_sha256", document.value("recipe_sha256", "")},
                     {"parent_pid", goneProcessId()},
                     {"result_path", resultPath}};
  const std::string helper = temp + "\\hollowmere-update-" + id + ".exe";
  fs.addFile(helper, "MZ extractor");
  fs.addFile(planPath, plan.dump(2));
  // Remembered before the run, so that a run cut in the middle can be repeated by applyAgain with
  // the same helper and plan.
  lastHelper_ = helper;
  lastPlan_ = planPath;
  Status result = runHelper(helper, planPath);
  // A cut run keeps its plan, which a repeat needs. After a run that was not cut the plan is
  // removed, so applyAgain then finds nothing to run even though the path is still remembered.
  if (!fs.cutReached()) {
    // The version that runs next reads the result; the documents are the application's.
    fs.removeEntry(resultPath);
    fs.removeEntry(planPath);
  }
  return result;
}

Status CutWorld::applyAgain() {
  if (!lastHelper_ || !lastPlan_) return fail(kNothingToRun);
  return runHelperAgain(*lastHelper_, *lastPlan_);
}

Status CutWorld::runHelperAgain(const std::string& helper, const std::string& plan) {
  if (!fs.exists(helper) || !fs.exists(plan)) return fail(kNothingToRun);
  Status result = runHelper(helper, plan);
  if (!fs.cutReached()) {
    fs.removeEntry(plan);
    // Swaps the five characters of ".json" for ".result.json", which gives the result path apply
    // wrote into the plan. The plan's name must therefore end in ".json".
    fs.removeEntry(plan.substr(0, plan.size() - 5) + ".result.json");
  }
  return result;
}

Status CutWorld::update(int number) {
  // A failed preparation returns here, so nothing is applied.
  HM_TRY(prepare(number));
  return apply(number);
}

Status CutWorld::finishUpdate(int number) {
  // installedBuild compares every entry, so a half-replaced folder gives no build and goes on to a
  // full update.
  if (installedBuild() == number) return {};
  return update(number);
}

Status CutWorld::resumeUpdate(int number) {
  // Both paths are copied first because the update below may call apply, which overwrites the
  // remembered ones with its own.
  const std::string helper = lastHelper_.value_or("");
  const std::string plan = lastPlan_.value_or("");
  // An application that still starts updates itself first; the task's run, before or
  // after, shows only in what it leaves.
  if (installedHash()) {
    Status updated = finishUpdate(number);
    (void)runHelperAgain(helper, plan);
    // The update decides the result; the repeated helper's is dropped, though its failure can
    // still set lastFailedMode. When the application cannot start, for instance because "app" was
    // moved aside, the helper runs first and the update follows on what it restored.
    return updated;
  }
  (void)runHelperAgain(helper, plan);
  return finishUpdate(number);
}

Status CutWorld::uninstall(bool deleteData) {
  HM_TRY_ASSIGN(auto key, uninstallRegistryKey(kIdentifier, kChannel));
  // Nothing left in the list of installed programs: nothing the user can start.
  if (!machine.registry.contains(key)) return {};
  const std::string uninstaller = root + "\\uninstall.exe";
  if (!fs.exists(uninstaller)) return fail(Error::FileNotFound);
  // The clean-up copy has run by the time this returns, but only the uninstall's own status is
  // passed on.
  return noted("uninstall", runProgram(uninstaller, [&] {
    return runUninstall(machine.record(), UninstallCommand{.quiet = true, .deleteData = deleteData},
                        processEnvironment());
  }));
}

Status CutWorld::refreshRegistration() {
  const std::string uninstaller = root + "\\uninstall.exe";
  if (!fs.exists(uninstaller)) return fail(kNothingToRun);
  return runProgram(uninstaller, [&] {
    return runRefreshRegistration(machine.record(), RefreshRegistrationCommand{}, processEnvironment());
  });
}

Status CutWorld::refreshAfterUpdate() {
  // The application starts the copy it made again while that is still there.
  if (!lastRefreshCopy_ || !fs.exists(*lastRefreshCopy_)) {
    // The name takes 65 characters and a terminator, which fits in 80. It draws on the same
    // counter as the transaction ids, so load makes it repeatable too.
    char name[80];
    std::snprintf(name, sizeof name, "hollowmere-uninstall-refresh-c0ffee%026x.exe", ++transactions_);
    lastRefreshCopy_ = temp + "\\" + name;
    fs.addFile(*lastRefreshCopy_, "MZ extractor");
  }
  const std::string copy = *lastRefreshCopy_;
  return runProgram(copy, [&] {
    return runRefreshRegistrationFromUpdate(machine.record(), RefreshRegistrationFromUpdateCommand{root},
                                            processEnvironment());
  });
}

// --- what is on the machine ---------------------------------------------------------------

namespace {

// Entries are compared by position, so both lists must come from treeBelow. The size test first
// keeps std::equal from reading past the end of b.
bool sameTree(const std::vector<MemoryFileSystem::TreeEntry>& a, const std::vector<MemoryFileSystem::TreeEntry>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.path == y.path && x.kind == y.kind && x.content == y.content;
         });
}

}  // namespace

std::optional<int> CutWorld::installedBuild() const {
  if (fs.kindOf(app) != FileKind::directory) return std::nullopt;
  const auto tree = fs.treeBelow(app);
  for (const Build& b : builds_) {
    if (sameTree(tree, b.tree)) return b.number;
  }
  return std::nullopt;
}

// The stage holds the bundle folder and the expected tree starts below it, so the prefix is cut
// off before comparing: "CutApp\bin" becomes "bin". Anything beside the bundle folder makes the
// answer false, and so does an empty or absent stage.
bool CutWorld::preparedExactly(int number) const {
  const std::string stage = app + ".prepared-" + hashOf(number);
  auto tree = fs.treeBelow(stage);
  if (tree.empty() || tree.front().path != kBundle || tree.front().kind != FileKind::directory) return false;
  std::vector<MemoryFileSystem::TreeEntry> below;
  for (auto entry : tree) {
    if (entry.path == kBundle) continue;
    if (!entry.path.starts_with(std::string(kBundle) + "\\")) return false;
    entry.path = entry.path.substr(kBundle.size() + 1);
    below.push_back(entry);
  }
  return sameTree(below, build(number).tree);
}

void CutWorld::addUserData() {
  fs.addFile(userData, "the user's notes");
  hasUserData_ = true;
}

// A missing file compares unequal to the text, so deletion counts as damage just as a change does.
bool CutWorld::userDataIntact() const { return !hasUserData_ || fs.fileContent(userData) == "the user's notes"; }

void CutWorld::layOutPartialBundle(const std::string& path, int number, std::size_t entries) {
  fs.addDirectory(path);
  const auto& tree = build(number).tree;
  // Takes the first entries in tree order; a count beyond the tree's size lays out the whole
  // bundle.
  for (std::size_t i = 0; i < std::min(entries, tree.size()); ++i) {
    const auto& entry = tree[i];
    if (entry.kind == FileKind::directory) {
      fs.addDirectory(path + "\\" + entry.path);
    } else {
      fs.addFile(path + "\\" + entry.path, entry.content);
    }
  }
}

CutWorld::State CutWorld::save() const {
  // The values are matched by position, so their order must follow the fields of State.
  // lastFailedMode and the server's answers are left out.
  return State{fs.snapshot(), machine.registry, transactions_, lastHelper_, lastPlan_, lastRefreshCopy_, hasUserData_};
}

void CutWorld::load(const State& state) {
  // The state must come from save, because a default one has no snapshot to dereference. It is
  // only read, so one state can be loaded many times.
  fs.restore(*state.files);
  machine.registry = state.registry;
  // Failures armed for an earlier run, and programs it started that were never run, must not leak
  // into the next one.
  machine.failRegistrations(0);
  machine.failLaunches(0);
  (void)machine.takeStarted();
  transactions_ = state.transactions;
  lastHelper_ = state.lastHelper;
  lastPlan_ = state.lastPlan;
  lastRefreshCopy_ = state.lastRefreshCopy;
  hasUserData_ = state.hasUserData;
}

std::vector<std::string> CutWorld::describe(bool withUserData) const {
  std::vector<std::string> lines;
  // The user's folder, relative to the profile.
  const std::string userFolder = std::string(*pathParent(userData)).substr(profile.size() + 1);
  for (const auto& entry : fs.treeBelow(profile)) {
    // These documents carry transaction ids and may outlive a cut, so listing them would make
    // equal machines look different.
    if (isApplicationDocument(entry.path)) continue;
    // The added backslash limits the match to what lies inside the folder; a sibling such as
    // "data2" would still be listed.
    if (!withUserData && (entry.path == userFolder || entry.path.starts_with(userFolder + "\\"))) continue;
    std::string line = (entry.kind == FileKind::directory ? "D " : entry.kind == FileKind::file ? "F " : "L ") +
                       entry.path;
    // Each integration and refresh writes a new nonce into the manifest.
    if (entry.kind != FileKind::directory && pathLeaf(entry.path) != kManifest) {
      // Content over 48 bytes is shortened and marked with dots, and line feeds become blanks so
      // that an entry stays on one line.
      std::string content = entry.content.substr(0, 48);
      std::replace(content.begin(), content.end(), '\n', ' ');
      line += " = " + content + (entry.content.size() > 48 ? "..." : "");
    }
    lines.push_back(std::move(line));
  }
  for (const auto& [key, values] : machine.registry) {
    // One line per value, so a key that holds no values leaves no trace in the description.
    for (const auto& [name, value] : values) lines.push_back("R " + key + " " + name + " = " + value);
  }
  return lines;
}

}  // namespace hm::test
