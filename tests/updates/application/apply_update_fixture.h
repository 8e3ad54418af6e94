/*
 * A gtest fixture on top of the installer's own, which leaves version 1.0.0 installed and gives
 * each test the paths, payloads and plan of one update transaction. A test puts a payload in
 * place, either a tar at `retainedTar()` or an unpacked stage through `prepareStage()`, then calls
 * `writePlan()` and `runHelper()`, and reads the outcome from `result()` and the disk. The
 * transaction id, the build hash and the parent's process id are shared members that these steps
 * read when called, so they must be set before the plan is written. For a schema-2 plan
 * `prepareStage()` must come first, because it computes the recipe hash the plan carries.
 */
#pragma once
// Update application end to end: version 1.0.0 is installed by the real installer, then a
// plan is written into the channel root and the extractor runs as the temporary helper
// copy "hollowmere-update-<id>.exe" in the temporary folder.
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
#include "extractor/updates/prepared_update/prepared_update.h"
#include "tests/installer/install_fixture.h"

namespace hm::test {
namespace fs = std::filesystem;

inline constexpr const char* kHelperSource = "extractor.exe";

// The id of a process that has already ended, so the helper finds its parent gone.
inline DWORD endedProcessId() {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, so it needs a mutable buffer and not a literal.
  std::wstring line = L"C:\\windows\\system32\\cmd.exe /c exit 0";
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return 0;
  }
  // Without this wait the id could still name a live process when the helper looks it up.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// A process that runs for about a second: the running application that exits while the
// helper waits for it.
struct BriefProcess {
  PROCESS_INFORMATION info{};
  BriefProcess() {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::wstring line = L"C:\\windows\\system32\\ping.exe -n 2 127.0.0.1";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &info)) {
      // Cleared again so that the destructor sees a null handle and neither waits nor closes
      // anything.
      info = {};
    }
  }
  ~BriefProcess() {
    if (info.hProcess == nullptr) return;
    // Bounded at 30 seconds, so a child that hangs cannot hang the test run with it.
    WaitForSingleObject(info.hProcess, 30000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  // A zero timeout only polls: the handle of a live process is not signalled yet and gives
  // WAIT_TIMEOUT. After a failed start the handle is null, the wait fails and this returns false.
  bool running() const { return WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
};

class ApplyUpdateTest : public InstallTest {
 public:
  void SetUp() override {
    InstallTest::SetUp();
    installFirstVersion();
    // An ASSERT inside `installFirstVersion()` only leaves that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    newTransaction();
    fs::create_directories(selfExtraction());
    std::error_code ec;
    // A marker left by the installation would be mistaken for the launch that the helper makes
    // later. The error code overload keeps a missing marker from throwing.
    fs::remove(launchedMarker(), ec);
  }

  // Virtual so that a derived fixture can start from a different installation; `SetUp()` calls it
  // once the base is ready.
  virtual void installFirstVersion() { installVersion("1.0.0"); }

  // A fresh transaction id: each run of the helper or of preparation is one transaction.
  void newTransaction() {
    static unsigned counter = 0;
    char id[33];
    // Four groups of eight hex digits make 32 characters, and `id` has one more for the
    // terminator. The mask keeps the third group to 32 bits, so its width cannot grow. The counter
    // separates ids made within the same tick.
    std::snprintf(id, sizeof id, "%08lx%08lx%08llx%08x", GetCurrentProcessId(), GetTickCount(),
                  static_cast<unsigned long long>(GetTickCount64() >> 8) & 0xffffffffull, counter++);
    transactionId = id;
  }

  fs::path selfExtraction() const { return installRoot() / "self-extraction"; }
  // Built from the current transaction id on each call, so after `newTransaction()` this and the
  // result and helper paths name new files, while paths built from `newHash` stay the same.
  fs::path planPath() const { return installRoot() / (".hollowmere-update-" + transactionId + ".json"); }
  fs::path resultPath() const {
    return installRoot() / (".hollowmere-update-" + transactionId + ".result.json");
  }
  fs::path retainedTar() const { return selfExtraction() / (newHash + ".tar"); }
  fs::path helperPath() const { return temp / ("hollowmere-update-" + transactionId + ".exe"); }

  // The 2.0.0 bundle; `stagedVersion` is what its own version.json claims.
  std::string newBundleTar(std::string_view stagedVersion, bool brokenLauncher = false) const {
    return makeTar(tarMembers(stagedVersion, brokenLauncher));
  }
  std::vector<TarMember> tarMembers(std::string_view stagedVersion, bool brokenLauncher = false) const {
    // The bundle is always built as 2.0.0, so its other files say 2.0.0 even when `stagedVersion`
    // makes version.json claim something else.
    std::vector<TarMember> members = sampleBundle("TestApp", identifier, channel, "2.0.0");
    for (TarMember& member : members) {
      if (member.path == "TestApp/Resources/version.json") {
        member.content = "{\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel +
                         "\",\"version\":\"" + std::string(stagedVersion) + "\",\"hash\":\"" +
                         newHash + "\",\"name\":\"Test App\",\"displayName\":\"Test App 2\"," +
                         "\"extra\":{\"ignored\":[1,2]}}";
      }
      if (brokenLauncher && member.path == "TestApp/bin/launcher.exe") member.content = "not a program";
    }
    return members;
  }

  fs::path stage() const { return installRoot() / ("app.prepared-" + newHash); }
  fs::path recipeFile() const { return selfExtraction() / (newHash + ".recipe.json"); }
  fs::path preparedDocument() const { return selfExtraction() / ".hollowmere-prepared-update.json"; }

  // What update preparation leaves for a schema-2 plan: the bundle unpacked into the
  // prepared stage, its recipe in "self-extraction" and the prepared-update document.
  void prepareStage(const std::string& tar) {
    fs::create_directories(stage());
    FileSystem& files = nativeFileSystem();
    auto folder = openDirectoryOwned(files, FileHandle{}, stage().string());
    // ASSERT returns from this function alone, so callers check `HasFatalFailure()` before they
    // write a plan.
    ASSERT_TRUE(folder);
    ExtractionTarget target{&files, folder->get()};
    MemoryReader reader(tar);
    auto recipe = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
    ASSERT_TRUE(recipe) << errorName(recipe.error());
    target.root.reset();
    auto text = recipeJsonText(recipe->recipe);
    ASSERT_TRUE(text);
    writeFileBytes(recipeFile(), *text);
    // Hashed from the very text written to the recipe file, so the plan, the prepared-update
    // document and the file agree.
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
    prepared.artifact_file = "TestApp-2.0.0.tar.zst";
    auto document = preparedUpdateJson(prepared);
    ASSERT_TRUE(document);
    writeFileBytes(preparedDocument(), *document);
  }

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
    // The schemas are mutually exclusive: schema 1 names the tar and sets the stage fields to
    // null, and schema 2 leaves the tar path empty and fills the stage fields.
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
    plan["parent_pid"] = parentPid != 0 ? parentPid : endedProcessId();
    plan["result_path"] = resultPath().string();
    writeFileBytes(planPath(), plan.dump(2));
  }

  // `program` is a parameter because the helper checks its own file name against the transaction
  // id, and some tests run it under a wrong name.
  RunResult runHelper(const fs::path& program) const {
    fs::copy_file(binDir() / kHelperSource, program, fs::copy_options::overwrite_existing);
    RunOptions options = installerOptions();
    options.environment[L"HOLLOWMERE_TEST_SCHTASKS_STATE"] = taskState().wstring();
    options.environment[L"HOLLOWMERE_TEST_SCHTASKS_LOG"] = taskLog().wstring();
    return runProgram(program, {L"--apply-update", planPath().wstring(), L"--quiet"}, options);
  }

  fs::path taskState() const { return scratch / "schtasks-state.txt"; }
  fs::path taskLog() const { return scratch / "schtasks-log.txt"; }
  std::string taskName() const { return "ApplicationUpdate_" + transactionId.substr(0, 24); }
  std::string taskCalls() const { return fs::exists(taskLog()) ? readFileBytes(taskLog()) : ""; }

  // The self-deleting script removes the helper once it has exited (bounded wait).
  bool helperDeletedEventually() const {
    // 400 tries 50 ms apart give the script about 20 seconds.
    for (int i = 0; i < 400; ++i) {
      if (!fs::exists(helperPath())) return true;
      Sleep(50);
    }
    return false;
  }

  nlohmann::json result() const { return nlohmann::json::parse(readFileBytes(resultPath())); }

  std::string transactionId;
  // Must be the same in the bundle's version.json, the plan and the payload's file names, which
  // all take it from here.
  std::string newHash = "build200";
  std::string recipeSha256;
  DWORD parentPid = 0;  // 0: a process that has already ended
};

}  // namespace hm::test
