// Update application end to end: version 1.0.0 is installed by the real installer, then a
// plan for 2.0.0 is written into the channel root and the extractor runs as the temporary
// helper copy "hollowmere-update-<id>.exe" in the temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "extractor/archive/recipe.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/sha256.h"
#include "extractor/updates/prepared_update.h"
#include "tests/install/install_fixture.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

// Name of the built program in binDir(). runHelper() copies it to a path the test picks, so the
// same binary can run under the genuine helper name or under a wrong one.
constexpr const char* kHelperSource = "extractor.exe";

// The id of a process that has already ended, so the helper finds its parent gone.
DWORD endedProcessId() {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line it is given, so the text is held in a writable
  // std::wstring and not passed as a literal.
  std::wstring line = L"C:\\windows\\system32\\cmd.exe /c exit 0";
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    // With no process started the id is 0, and writePlan() puts that 0 into the plan as it stands.
    return 0;
  }
  // The wait is what makes the returned id belong to an ended process; without it the helper could
  // still find its parent running.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// A process that runs for about a second: the running application that exits while the
// helper waits for it.
struct BriefProcess {
  // A null hProcess marks a process that did not start: the constructor resets the struct in that
  // case, and the destructor tests for it before it waits or closes anything.
  PROCESS_INFORMATION info{};
  BriefProcess() {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // Two echo requests go out about a second apart, which is what gives the process its lifetime.
    std::wstring line = L"C:\\windows\\system32\\ping.exe -n 2 127.0.0.1";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &info)) {
      info = {};
    }
  }
  // Waits at most 30 seconds for the process to end, then closes both handles that CreateProcessW
  // handed over.
  ~BriefProcess() {
    if (info.hProcess == nullptr) return;
    WaitForSingleObject(info.hProcess, 30000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  // A wait of zero milliseconds just polls the handle. WAIT_TIMEOUT means still running; a null
  // handle yields WAIT_FAILED, so a process that did not start counts as not running.
  bool running() const { return WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
};

// Fixture for one update transaction on top of an installed 1.0.0. The plan, result and helper
// paths and the task name all derive from transactionId, and the payload names derive from
// newHash. A test places a payload, sets parentPid if it needs a live parent, calls writePlan(),
// then runHelper(), and reads result() and the folders afterwards.
class ApplyUpdateTest : public InstallTest {
 public:
  void SetUp() override {
    InstallTest::SetUp();
    installVersion("1.0.0");
    // A fatal assertion inside installVersion() returns from that function alone, so SetUp() has
    // to check for it before building on the install.
    if (HasFatalFailure()) return;
    static unsigned counter = 0;
    // Room for 32 hex digits and the terminating zero: four groups of eight from the process id,
    // the tick count, a shifted and masked 64-bit tick count, and the counter. The counter keeps
    // ids apart for tests of one process that start within the same tick.
    char id[33];
    std::snprintf(id, sizeof id, "%08lx%08lx%08llx%08x", GetCurrentProcessId(), GetTickCount(),
                  static_cast<unsigned long long>(GetTickCount64() >> 8) & 0xffffffffull, counter++);
    transactionId = id;
    fs::create_directories(selfExtraction());
    std::error_code ec;
    // A marker left from the installation would satisfy waitForLaunch() too early, so it goes
    // before the test begins. The error code overload keeps a failed removal from throwing.
    fs::remove(launchedMarker(), ec);
  }

  fs::path selfExtraction() const { return installRoot() / "self-extraction"; }
  fs::path planPath() const { return installRoot() / (".hollowmere-update-" + transactionId + ".json"); }
  fs::path resultPath() const {
    return installRoot() / (".hollowmere-update-" + transactionId + ".result.json");
  }
  fs::path retainedTar() const { return selfExtraction() / (newHash + ".tar"); }
  // The genuine helper name carries the transaction id in its exact case; tests that run the copy
  // under another name show what the helper then refuses to do.
  fs::path helperPath() const { return temp / ("hollowmere-update-" + transactionId + ".exe"); }

  // The 2.0.0 bundle; `stagedVersion` is what its own version.json claims.
  std::string newBundleTar(std::string_view stagedVersion, bool brokenLauncher = false) const {
    return makeTar(tarMembers(stagedVersion, brokenLauncher));
  }
  // Starts from the sample 2.0.0 bundle and replaces single members, so the notes text stays that
  // of 2.0.0 whatever stagedVersion says.
  std::vector<TarMember> tarMembers(std::string_view stagedVersion, bool brokenLauncher = false) const {
    std::vector<TarMember> members = sampleBundle("TestApp", identifier, channel, "2.0.0");
    for (TarMember& member : members) {
      // The replacement carries the identity that has to match the plan, the display name the
      // registry checks look for, and a nested "extra" field that the successful updates have to
      // tolerate.
      if (member.path == "TestApp/Resources/version.json") {
        member.content = "{\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel +
                         "\",\"version\":\"" + std::string(stagedVersion) + "\",\"hash\":\"" +
                         newHash + "\",\"name\":\"Test App\",\"displayName\":\"Test App 2\"," +
                         "\"extra\":{\"ignored\":[1,2]}}";
      }
      // The member stays in the archive with unusable content. The payload checks therefore pass
      // and the failure comes later, when the program is started.
      if (brokenLauncher && member.path == "TestApp/bin/launcher.exe") member.content = "not a program";
    }
    return members;
  }

  // Named by the build hash, unlike the "app.update-<id>" stage of a full archive plan, which is
  // named by the transaction.
  fs::path stage() const { return installRoot() / ("app.prepared-" + newHash); }
  fs::path recipeFile() const { return selfExtraction() / (newHash + ".recipe.json"); }
  fs::path preparedDocument() const { return selfExtraction() / ".hollowmere-prepared-update.json"; }

  // What update preparation leaves for a schema-2 plan: the bundle unpacked into the
  // prepared stage, its recipe in "self-extraction" and the prepared-update document.
  void prepareStage(const std::string& tar) {
    fs::create_directories(stage());
    FileSystem& files = nativeFileSystem();
    auto folder = openDirectoryOwned(files, FileHandle{}, stage().string());
    ASSERT_TRUE(folder);
    ExtractionTarget target{&files, folder->get()};
    MemoryReader reader(tar);
    auto recipe = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
    ASSERT_TRUE(recipe) << errorName(recipe.error());
    // Extraction can leave the handle of the archive's root folder open in the target; it is
    // closed here so that this process does not keep the stage in use while the helper works on
    // it.
    if (target.rootOpen) files.close(target.root);
    auto text = recipeJsonText(recipe->recipe);
    ASSERT_TRUE(text);
    writeFileBytes(recipeFile(), *text);
    // Hashed from the same string that was written, so the digest in the plan and in the prepared
    // document matches the recipe file byte for byte.
    recipeSha256 = *sha256Hex(*text);
    PreparedUpdate prepared;
    prepared.identifier = identifier;
    prepared.channel = channel;
    prepared.platform = "win";
    prepared.arch = "x64";
    prepared.version = "2.0.0";
    prepared.hash = newHash;
    prepared.staging_path = stage().string();
    prepared.recipe_path = recipeFile().string();
    prepared.recipe_sha256 = recipeSha256;
    // Just a name in the document: no such file is created here, since the payload is already
    // unpacked.
    prepared.artifact_file = "TestApp-2.0.0.tar.zst";
    auto document = preparedUpdateJson(prepared);
    ASSERT_TRUE(document);
    writeFileBytes(preparedDocument(), *document);
  }

  // `version` is what the plan claims and may differ from the bundle's own version.json, which is
  // how the identity mismatch cases are made.
  void writePlan(std::string_view version, unsigned schema = 1) const {
    nlohmann::ordered_json plan;
    plan["schema_version"] = schema;
    plan["transaction_id"] = transactionId;
    plan["identifier"] = identifier;
    plan["channel"] = channel;
    plan["platform"] = "win";
    plan["arch"] = "x64";
    plan["version"] = version;
    plan["hash"] = newHash;
    plan["channel_root"] = installRoot().string();
    plan["app_bundle_path"] = appDir().string();
    // The two schemas name different payloads. Schema 1 points at the retained archive and leaves
    // the stage fields null; schema 2 gives an empty archive path and names the stage, the recipe
    // and its digest.
    if (schema == 1) {
      plan["retained_tar_path"] = retainedTar().string();
      plan["staging_path"] = nullptr;
      plan["recipe_path"] = nullptr;
      plan["recipe_sha256"] = nullptr;
    } else {
      plan["retained_tar_path"] = "";
      plan["staging_path"] = stage().string();
      plan["recipe_path"] = recipeFile().string();
      plan["recipe_sha256"] = recipeSha256;
    }
    // With parentPid at 0 each call starts and awaits a short process to get an ended id. A test
    // that wants the helper to wait sets parentPid to a running process first.
    plan["parent_pid"] = parentPid != 0 ? parentPid : endedProcessId();
    plan["result_path"] = resultPath().string();
    writeFileBytes(planPath(), plan.dump(2));
  }

  // Copies the program anew for each run, because the genuine helper deletes itself afterwards,
  // and overwrites a copy that is still there. Returns once the helper has exited, with its exit
  // code and output.
  RunResult runHelper(const fs::path& program) const {
    fs::copy_file(binDir() / kHelperSource, program, fs::copy_options::overwrite_existing);
    RunOptions options = installerOptions();
    // These two variables carry the files through which a test seeds the scheduled tasks and later
    // reads the calls made.
    options.environment[L"HOLLOWMERE_TEST_SCHTASKS_STATE"] = taskState().wstring();
    options.environment[L"HOLLOWMERE_TEST_SCHTASKS_LOG"] = taskLog().wstring();
    return runProgram(program, {L"--apply-update", planPath().wstring(), L"--quiet"}, options);
  }

  fs::path taskState() const { return scratch / "schtasks-state.txt"; }
  fs::path taskLog() const { return scratch / "schtasks-log.txt"; }
  // Takes the first 24 of the 32 id digits, so the last eight, the counter, are not part of the
  // task name.
  std::string taskName() const { return "ApplicationUpdate_" + transactionId.substr(0, 24); }
  // A log that does not exist means no call was made and reads as empty text, so a test can
  // compare with "".
  std::string taskCalls() const { return fs::exists(taskLog()) ? readFileBytes(taskLog()) : ""; }

  // The self-deleting script removes the helper once it has exited (bounded wait).
  bool helperDeletedEventually() const {
    for (int i = 0; i < 400; ++i) {
      if (!fs::exists(helperPath())) return true;
      Sleep(50);
    }
    return false;
  }

  nlohmann::json result() const { return nlohmann::json::parse(readFileBytes(resultPath())); }

  std::string transactionId;
  // A label and not a real digest. It must be the same in the plan, in version.json and in the
  // payload file names, which is why they all read this field.
  std::string newHash = "build200";
  // Empty until prepareStage() has run.
  std::string recipeSha256;
  DWORD parentPid = 0;  // 0: a process that has already ended
};

// Surrounds a good update with leftovers to show which go and which stay, and lets a live parent
// exit while the helper waits.
TEST_F(ApplyUpdateTest, AppliesAFullArchivePlanAndCleansUp) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  // Two stale files that the cleanup must recognise by name, and one unrelated file that it must
  // leave alone.
  writeFileBytes(selfExtraction() / "old1.tar", "stale");
  writeFileBytes(selfExtraction() / ".hollowmere-prepared-update.json.1234", "stale");
  writeFileBytes(selfExtraction() / "keep.txt", "kept");
  // Has the name of an old archive but is a folder, so cleanup has to leave it and print a
  // warning.
  fs::create_directories(selfExtraction() / "folder.tar");
  // Remains of an interrupted update: an old backup folder and a half-filled stage of this same
  // transaction. Neither may block the new run.
  fs::create_directories(installRoot() / "app.previous" / "leftover");
  fs::create_directories(installRoot() / ("app.update-" + transactionId) / "TestApp" / "stale");
  BriefProcess parent;
  // Without this check the test could pass with a parent that did not start or had already ended,
  // and the waiting would go untested.
  ASSERT_TRUE(parent.running());
  parentPid = parent.info.dwProcessId;
  writePlan("2.0.0");

  // Seeds the task list so that the deletion checked below has an entry to remove.
  writeFileBytes(taskState(), taskName() + "\n");

  RunResult run = runHelper(helperPath());
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  // The helper has returned by now, so a parent still running here would mean it did not wait.
  EXPECT_FALSE(parent.running());
  EXPECT_TRUE(containsText(taskCalls(), "schtasks /Delete /TN " + taskName() + " /F"));
  EXPECT_FALSE(containsText(readFileBytes(taskState()), taskName()));
  EXPECT_TRUE(helperDeletedEventually());  // swapped only after the application had exited

  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["phase"], "complete");
  EXPECT_EQ(doc["message"], "Update applied successfully.");
  EXPECT_EQ(doc["version"], "2.0.0");
  EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
  EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
  EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_TRUE(fs::exists(retainedTar()));  // the payload stays
  EXPECT_FALSE(fs::exists(selfExtraction() / "old1.tar"));
  EXPECT_FALSE(fs::exists(selfExtraction() / ".hollowmere-prepared-update.json.1234"));
  EXPECT_TRUE(fs::exists(selfExtraction() / "keep.txt"));
  EXPECT_TRUE(fs::exists(selfExtraction() / "folder.tar"));
  EXPECT_TRUE(containsText(run.err, "Warning: Refusing to remove non-file update state: folder.tar"));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
  // Integrated under the new version's display name.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "Test App 2"));
}

// The schema 2 path: the bundle is already unpacked, so the helper works from the stage and its
// recipe and no archive is present.
TEST_F(ApplyUpdateTest, AppliesAPreparedStage) {
  prepareStage(newBundleTar("2.0.0"));
  ASSERT_FALSE(HasFatalFailure());
  writePlan("2.0.0", 2);

  RunResult run = runHelper(helperPath());
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(result()["phase"], "complete");
  EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
  // The stage is used up by the update, while the recipe stays, as the archive does in the schema
  // 1 test.
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_TRUE(fs::exists(recipeFile()));          // the payload stays
  EXPECT_FALSE(fs::exists(preparedDocument()));   // stale once applied
  EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
}

// One file is changed after the recipe was recorded. The recipe and its digest still agree with
// the plan, so the refusal has to come from comparing the stage's contents with the recipe.
TEST_F(ApplyUpdateTest, TamperedPreparedStageIsRefusedAndDiscarded) {
  prepareStage(newBundleTar("2.0.0"));
  ASSERT_FALSE(HasFatalFailure());
  writeFileBytes(stage() / "TestApp" / "Resources" / "data" / "notes.txt", "changed after staging\n");
  writePlan("2.0.0", 2);

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "extracting") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // Stage, recipe and document all go, in contrast to a successful run, which keeps the recipe: a
  // payload found to be bad must not be offered again.
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_FALSE(fs::exists(recipeFile()));
  EXPECT_FALSE(fs::exists(preparedDocument()));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// Runs several bad payloads through one transaction id. Each must fail in the phase and with the
// error listed, leave 1.0.0 in place and lose its archive.
TEST_F(ApplyUpdateTest, RefusedPayloadIsDiscardedAndTheInstalledAppRestarted) {
  auto withoutMember = [&](std::string_view path) {
    std::vector<TarMember> members = tarMembers("2.0.0");
    std::erase_if(members, [&](const TarMember& m) { return m.path == path; });
    return makeTar(members);
  };
  std::vector<TarMember> twoRoots = tarMembers("2.0.0");
  // Type '5' is a tar directory entry and '0' below is a regular file. A second top-level folder
  // alone is enough for a refusal.
  twoRoots.push_back({"Other", '5', {}, {}, 0755});
  std::vector<TarMember> escaping = tarMembers("2.0.0");
  // Seen from the stage folder, "TestApp/.." is the stage itself and the next ".." is the channel
  // root, so the file would land at installRoot()/escape.txt. The loop checks that very path.
  escaping.push_back({"TestApp/../../escape.txt", '0', "outside", {}, 0644});
  std::vector<TarMember> noDisplayName = tarMembers("2.0.0");
  // Keeps the four identity fields correct, so the case gets past the identity check and fails on
  // the missing field.
  for (TarMember& m : noDisplayName) {
    if (m.path == "TestApp/Resources/version.json") {
      m.content = "{\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel +
                  "\",\"version\":\"2.0.0\",\"hash\":\"" + newHash + "\"}";
    }
  }
  // One bad payload: the archive to place, the version the plan claims, and the phase and error
  // name the result must report.
  struct Case {
    const char* what;
    std::string tar;
    std::string planVersion;
    std::string phase;
    std::string error;
  };
  // The phase separates archives that are refused while being unpacked from those that unpack and
  // are refused for their contents. The case with "beta" against "Beta" shows that versions are
  // compared exactly.
  const Case cases[] = {
      {"another version", newBundleTar("2.0.0"), "2.0.1", "validating_payload", "InvalidUpdateIdentity"},
      {"version differing in case", newBundleTar("2.0.0-beta"), "2.0.0-Beta", "validating_payload",
       "InvalidUpdateIdentity"},
      {"two top-level folders", makeTar(twoRoots), "2.0.0", "extracting", "InvalidUpdateArchive"},
      {"an entry escaping the stage", makeTar(escaping), "2.0.0", "extracting", "PathTraversal"},
      {"no launcher", withoutMember("TestApp/bin/launcher.exe"), "2.0.0", "validating_payload",
       "InvalidUpdatePath"},
      {"no displayName", makeTar(noDisplayName), "2.0.0", "validating_payload", "MissingField"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case must see its own restart, not the marker of the case before.
    fs::remove(launchedMarker(), ec);
    // The files are written again for each case because the previous run removed the archive, its
    // ".previous" copy and the plan.
    writeFileBytes(retainedTar(), c.tar);
    writeFileBytes(selfExtraction() / (newHash + ".tar.previous"), "old");
    writeFileBytes(selfExtraction() / "other.tar", "not this build's");
    writePlan(c.planVersion);

    RunResult run = runHelper(helperPath());
    EXPECT_EQ(run.exitCode, 1u);
    // Standard error carries the name after "error: ", while the result document holds the bare
    // name.
    EXPECT_TRUE(containsText(run.err, "error: " + c.error));
    nlohmann::json doc = result();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["phase"], c.phase);
    EXPECT_EQ(doc["message"], c.error);
    EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
    EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
    EXPECT_FALSE(fs::exists(installRoot() / "escape.txt"));
    EXPECT_FALSE(fs::exists(retainedTar()));  // invalidated
    EXPECT_FALSE(fs::exists(selfExtraction() / (newHash + ".tar.previous")));
    // A refusal discards the files of this build's hash and no others; a successful update, by
    // contrast, also clears old archives.
    EXPECT_TRUE(fs::exists(selfExtraction() / "other.tar"));
    EXPECT_FALSE(fs::exists(planPath()));
    // The parent has gone, so the installed version is started again.
    EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
  }
}

// The payload is good, so the run gets as far as the swap. A folder at "app.previous" is replaced
// in the successful test, but a plain file there is refused.
TEST_F(ApplyUpdateTest, StrayPreviousFileFailsTheSwapAndKeepsThePayload) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  writeFileBytes(installRoot() / "app.previous", "not a folder");
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "swapping");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing invalidated after the payload passed
  EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The counterpart of the stale stage folder in the first test: a folder there is cleared, a file
// is refused in the first phase and must keep its content.
TEST_F(ApplyUpdateTest, FileAtTheStagePathFailsBeforeExtractingAndRemovesNothing) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  const fs::path stagePath = installRoot() / ("app.update-" + transactionId);
  writeFileBytes(stagePath, "not a folder");
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  EXPECT_EQ(readFileBytes(stagePath), "not a folder");
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing is invalidated before "extracting"
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The new version is already swapped in when its launcher fails to start, so the helper has to
// bring back the files, the registration and the running application.
TEST_F(ApplyUpdateTest, FailedLaunchRollsBackToTheInstalledVersion) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0", /*brokenLauncher=*/true));
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u) << run.err;
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "launching") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // An empty backup folder is accepted as well as none; what matters is that no application files
  // are left behind in it.
  EXPECT_TRUE(fs::exists(installRoot() / "app.previous") == false ||
              fs::is_empty(installRoot() / "app.previous"));
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing invalidated after the payload passed
  // The restored version is registered again and started.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "Test App")) << query.out;
  // "Test App" is also the beginning of "Test App 2", so the check above would pass for either
  // name. This one proves that the new name is gone.
  EXPECT_FALSE(containsText(query.out, "Test App 2")) << query.out;
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// Fails one step after the swap, while the new version is being registered, and expects the same
// full restoration.
TEST_F(ApplyUpdateTest, FailedIntegrationRestoresTheInstalledVersionUnderItsOwnName) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  // A folder where the new version's desktop shortcut must go makes its integration fail.
  fs::create_directories(profile / "Desktop" / "Test App 2.lnk");
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "integrating") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // This warning would show that restoring the old registration had itself failed.
  EXPECT_FALSE(containsText(run.err, "Could not restore previous uninstall integration"));
  // Integrated again under the name the install is known by, and started again.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "Test App")) << query.out;
  EXPECT_FALSE(containsText(query.out, "Test App 2")) << query.out;
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The trailing "x" makes the name differ by more than letter case. With the plan refused and the
// name not matching, the helper may print its error but must write no result, keep the plan and
// make no task call.
TEST_F(ApplyUpdateTest, HelperUnderAnotherNameTouchesNothingWhenThePlanIsRefused) {
  writePlan("2.0.0");  // refused: the payload is missing
  std::string upper = transactionId;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  RunResult run = runHelper(temp / ("hollowmere-update-" + upper + "x.exe"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdatePath"));
  EXPECT_FALSE(fs::exists(resultPath()));
  EXPECT_TRUE(fs::exists(planPath()));
  EXPECT_EQ(taskCalls(), "");
}

// The same refused plan as in the test before, run under the right name: now the helper writes the
// result, removes the plan and starts the installed version.
TEST_F(ApplyUpdateTest, RefusedPlanIsReportedAndRemovedByTheGenuineHelper) {
  // The plan and result paths are proved before the payload, which is missing.
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdatePath")) << run.err;
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The name differs from the genuine one in the capital H alone, so the comparison has to respect
// case although Windows file names do not. The plan itself is valid, which is why a result is
// still written and the plan removed.
TEST_F(ApplyUpdateTest, ValidPlanRunByAWronglyNamedCopyIsReportedButNotApplied) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  writePlan("2.0.0");

  RunResult run = runHelper(temp / ("Hollowmere-update-" + transactionId + ".exe"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdateHelper"));
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdateHelper");
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
}

}  // namespace
}  // namespace hm::test
