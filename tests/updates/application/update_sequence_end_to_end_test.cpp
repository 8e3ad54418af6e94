// Updates as a user meets them, one run after another through the real programs: an install
// made by the installer, "--prepare-update" runs against a loopback update service, and
// "--apply-update" runs of the temporary helper copy. Each sequence ends with an intact,
// correctly named install and nothing left beside "app".
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/temporary_copies/uninstall_names.h"
#include "tests/updates/application/apply_update_fixture.h"
#include "tests/support/tar_builder.h"
#include "tests/updates/loopback_http_server.h"
#include "tests/updates/patch_writer.h"

namespace hm::test {
namespace {

class UpdateSequenceTest : public ApplyUpdateTest {
 public:
  // Version 1.0.0 as a published build: a build hash of its own and the update service's
  // address in its metadata, so that preparation can start from it.
  void installFirstVersion() override {
    server = std::make_unique<LoopbackHttpServer>(std::chrono::seconds(280));
    const std::string tar = makeTar(versionMembers("1.0.0", "build100"));
    RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(tar), "build100"));
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    installedHash = "build100";
  }

  std::string baseUrl() const { return server->url("/updates"); }
  std::string artifactOf(std::string_view version) const {
    return channel + "-win-x64-" + std::string(version) + ".tar.zst";
  }
  // The first version carries the name the installer registered.
  static std::string displayNameOf(std::string_view version) {
    return version == "1.0.0" ? "Test App" : "Test App " + std::string(version);
  }

  std::vector<TarMember> versionMembers(std::string_view version, std::string_view hash,
                                        bool brokenLauncher = false) const {
    std::vector<TarMember> members = sampleBundle("TestApp", identifier, channel, version);
    for (TarMember& member : members) {
      if (member.path == "TestApp/Resources/version.json") {
        nlohmann::ordered_json metadata = {
            {"identifier", identifier}, {"channel", channel},     {"version", version},
            {"hash", hash},             {"name", "Test App"},     {"displayName", displayNameOf(version)},
            {"baseUrl", baseUrl()}};
        member.content = metadata.dump();
      }
      if (brokenLauncher && member.path == "TestApp/bin/launcher.exe") member.content = "not a program";
    }
    return members;
  }
  std::string versionTar(std::string_view version, std::string_view hash, bool brokenLauncher = false) const {
    return makeTar(versionMembers(version, hash, brokenLauncher));
  }
  // The same build with its version metadata changed by `edit`.
  std::string editedTar(std::string_view version, std::string_view hash,
                        const std::function<void(nlohmann::ordered_json&)>& edit) const {
    std::vector<TarMember> members = versionMembers(version, hash);
    for (TarMember& member : members) {
      if (member.path != "TestApp/Resources/version.json") continue;
      auto metadata = nlohmann::ordered_json::parse(member.content);
      edit(metadata);
      member.content = metadata.dump();
    }
    return makeTar(members);
  }

  void serveFullArchive(std::string_view version, std::string body) {
    server->respond("/updates/" + artifactOf(version), CannedResponse{.body = std::move(body)});
  }

  // The application asks for `version` to be prepared while it runs.
  RunResult prepare(std::string_view version, std::string_view hash) {
    newTransaction();
    nlohmann::ordered_json request = {
        {"schema_version", 1},           {"transaction_id", transactionId},
        {"identifier", identifier},      {"channel", channel},
        {"version", version},            {"platform", "win"},
        {"arch", "x64"},                 {"hash", hash},
        {"base_hash", installedHash},    {"base_url", baseUrl()},
        {"channel_root", installRoot().string()}, {"app_bundle_path", appDir().string()},
        {"artifact_file", artifactOf(version)}};
    const fs::path path = installRoot() / (".hollowmere-prepare-" + transactionId + ".json");
    writeFileBytes(path, request.dump());
    return runProgram(binDir() / "extractor.exe", {L"--prepare-update", path.wstring(), L"--quiet"},
                      installerOptions());
  }

  // Then it writes a plan for what was prepared and hands over to the helper.
  RunResult applyPrepared(std::string_view version, std::string_view hash) {
    newHash = std::string(hash);
    recipeSha256 = nlohmann::json::parse(readFileBytes(preparedDocument()))["recipe_sha256"];
    newTransaction();
    writePlan(version, 2);
    return finish(runHelper(helperPath()), hash);
  }

  // Or it has downloaded the whole archive and keeps its tar.
  RunResult applyFullArchive(std::string_view version, std::string_view hash, const std::string& tar) {
    newHash = std::string(hash);
    newTransaction();
    writeFileBytes(retainedTar(), tar);
    writePlan(version, 1);
    return finish(runHelper(helperPath()), hash);
  }

  RunResult finish(RunResult run, std::string_view hash) {
    if (run.exitCode == 0) installedHash = std::string(hash);
    return run;
  }

  // Whatever updates put beside "app": stages, set-aside and previous versions.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installRoot())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("app.")) names.push_back(name);
    }
    return names;
  }

  // What "self-extraction" holds, sorted: after a finished update only the recipe of the
  // installed version.
  std::vector<std::string> selfExtractionNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(selfExtraction())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // "app" holds the whole bundle of `version`.
  ::testing::AssertionResult installedIntact(std::string_view version) const {
    if (installedNotes() != "notes of version " + std::string(version) + "\n") {
      return ::testing::AssertionFailure() << "notes: " << installedNotes();
    }
    for (const fs::path& part : {appDir() / "bin" / "launcher.exe", appDir() / "Resources" / "uninstall",
                                 appDir() / "Resources" / "version.json"}) {
      if (!fs::is_regular_file(part)) return ::testing::AssertionFailure() << "missing " << part;
    }
    return ::testing::AssertionSuccess();
  }

  // How a good version usually arrives: prepared while the application runs, then applied.
  void prepareAndApply(std::string_view version, std::string_view hash) {
    serveFullArchive(version, zstdFrame(versionTar(version, hash)));
    RunResult prepared = prepare(version, hash);
    ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
    RunResult applied = applyPrepared(version, hash);
    ASSERT_EQ(applied.exitCode, 0u) << applied.err;
    EXPECT_EQ(result()["phase"], "complete");
    EXPECT_TRUE(installedIntact(version));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(selfExtractionNames(), std::vector<std::string>{std::string(hash) + ".recipe.json"});
  }

  // A version whose launcher cannot start, prepared and applied: it is rolled back to the
  // installed `installed`.
  void prepareAndFailAtLaunch(std::string_view version, std::string_view hash, std::string_view installed) {
    serveFullArchive(version, zstdFrame(versionTar(version, hash, /*brokenLauncher=*/true)));
    RunResult prepared = prepare(version, hash);
    ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
    RunResult failed = applyPrepared(version, hash);
    EXPECT_EQ(failed.exitCode, 1u);
    EXPECT_EQ(result()["phase"], "launching") << failed.err;
    EXPECT_TRUE(installedIntact(installed));
  }

  // What the helper leaves when it is stopped right after the new build moved out of its
  // prepared stage into "app": the empty stage, still described by its document, the old
  // version in "<app>.previous" and the plan of 2.0.0.
  void leaveEmptyPreparedStage() {
    serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
    RunResult prepared = prepare("2.0.0", "build200");
    ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
    newHash = "build200";
    recipeSha256 = nlohmann::json::parse(readFileBytes(preparedDocument()))["recipe_sha256"];
    newTransaction();
    writePlan("2.0.0", 2);
    fs::rename(appDir(), installRoot() / "app.previous");
    fs::rename(stage() / "TestApp", appDir());
    ASSERT_TRUE(fs::is_directory(stage()) && fs::is_empty(stage()));
    ASSERT_TRUE(fs::exists(preparedDocument()));
    installedHash = "build200";
    ASSERT_TRUE(installedIntact("2.0.0"));
  }

  // Installs `version` again with the real installer, its version metadata changed by
  // `edit` (as a build of another packaging would carry it).
  void reinstall(std::string_view version, std::string_view hash,
                 const std::function<void(nlohmann::ordered_json&)>& edit) {
    RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(editedTar(version, hash, edit)), hash));
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    installedHash = std::string(hash);
  }

  // Every entry below `root` with the SHA-256 of its files' bytes, to compare byte for byte
  // (and to show a difference readably).
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      entries[fs::relative(entry.path(), root).generic_string()] =
          entry.is_regular_file() ? *sha256Hex(readFileBytes(entry.path())) : "<folder>";
    }
    return entries;
  }

  std::string registeredName() const {
    RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                                 {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
    return query.out;
  }

  std::unique_ptr<LoopbackHttpServer> server;
  std::string installedHash;
};

TEST_F(UpdateSequenceTest, APreparedUpdateThatCannotStartIsRolledBackAndTheNextOneInstalls) {
  prepareAndFailAtLaunch("2.0.0", "build200", "1.0.0");
  ASSERT_FALSE(HasFatalFailure());
  // The stage went with the failure, and so did what described it.
  EXPECT_FALSE(fs::exists(preparedDocument()));
  EXPECT_FALSE(fs::exists(recipeFile()));

  prepareAndApply("3.0.0", "build300");
}

TEST_F(UpdateSequenceTest, AFileHeldOpenDuringARollbackCostsNoVersion) {
  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200", /*brokenLauncher=*/true)));
  RunResult prepared = prepare("2.0.0", "build200");
  ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
  // A scanner holds a file of the new version open, without delete sharing, all along.
  const fs::path heldPath = stage() / "TestApp" / "Resources" / "data" / "notes.txt";
  HANDLE held = CreateFileW(heldPath.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  RunResult failed = applyPrepared("2.0.0", "build200");
  CloseHandle(held);
  EXPECT_EQ(failed.exitCode, 1u);
  EXPECT_EQ(result()["phase"], "launching") << failed.err;
  EXPECT_NE(result()["message"], "UpdateRollbackFailed");
  EXPECT_TRUE(installedIntact("1.0.0"));

  // The next update clears what the held file kept back.
  prepareAndApply("3.0.0", "build300");
}

// An installed version whose metadata has no hash, or a null displayName, is as installed
// as any: an older whole copy in "<app>.previous" (what a helper stopped after its launch
// leaves) never replaces it, neither for a copy of another name nor for a plan that fails.
TEST_F(UpdateSequenceTest, AnOlderPreviousCopyNeverReplacesTheInstalledVersion) {
  const fs::path older = scratch / "older-app";
  fs::copy(appDir(), older, fs::copy_options::recursive);
  struct Variant {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> edit;
  };
  const Variant variants[] = {
      {"a null displayName", [](nlohmann::ordered_json& m) { m["displayName"] = nullptr; }},
      {"no hash", [](nlohmann::ordered_json& m) { m.erase("hash"); }},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.what);
    reinstall("1.1.0", "build110", variant.edit);
    ASSERT_FALSE(HasFatalFailure());
    fs::copy(older, installRoot() / "app.previous", fs::copy_options::recursive);
    const auto installed = snapshot(appDir());
    const auto previous = snapshot(installRoot() / "app.previous");

    // A retained tar cut inside its entries fails in "extracting".
    newHash = "build200";
    newTransaction();
    const std::string whole = versionTar("2.0.0", "build200");
    writeFileBytes(retainedTar(), whole.substr(0, whole.size() / 2));
    writePlan("2.0.0");
    RunResult other = runHelper(temp / ("hollowmere-update-" + transactionId + "-copy.exe"));
    EXPECT_EQ(other.exitCode, 1u);
    EXPECT_EQ(snapshot(appDir()), installed);
    EXPECT_EQ(snapshot(installRoot() / "app.previous"), previous);

    writePlan("2.0.0");
    RunResult failed = runHelper(helperPath());
    EXPECT_EQ(failed.exitCode, 1u);
    EXPECT_EQ(result()["phase"], "extracting") << failed.err;
    EXPECT_EQ(snapshot(appDir()), installed);
    EXPECT_TRUE(containsText(registeredName(), "Test App")) << registeredName();

    // The next good update goes over the installed version and takes the leftover along.
    RunResult applied = applyFullArchive("2.0.0", "build200", versionTar("2.0.0", "build200"));
    ASSERT_EQ(applied.exitCode, 0u) << applied.err;
    EXPECT_TRUE(installedIntact("2.0.0"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// What a reinstall leaves when its removal of the previous folder met a held file: one
// file of it. Beside an installed version with a null displayName it is stale, and
// prepared updates apply one after another, each taking such a leftover along.
TEST_F(UpdateSequenceTest, ALeftoverPartialPreviousDoesNotWedgeTheUpdates) {
  reinstall("1.0.0", "build100", [](nlohmann::ordered_json& m) { m["displayName"] = nullptr; });
  ASSERT_FALSE(HasFatalFailure());
  for (const char* version : {"2.0.0", "3.0.0"}) {
    SCOPED_TRACE(version);
    const fs::path leftover = installRoot() / "app.previous" / "Resources" / "data";
    fs::create_directories(leftover);
    writeFileBytes(leftover / "notes.txt", "notes of version 0.9.0\n");
    prepareAndApply(version, std::string("build") + version[0] + "00");
    ASSERT_FALSE(HasFatalFailure());
  }
}

// A build that recovery would not keep once it is "app" (no name), or that application
// would refuse (a displayName no name rule allows), is refused by preparation, by name,
// before anything is recorded; planned by hand anyway, application refuses it too. The
// installed version stays, and the next good build is prepared and applied.
TEST_F(UpdateSequenceTest, ABuildApplicationWouldRefuseIsRefusedByPreparationFirst) {
  struct Refused {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* error;
  };
  const Refused refused[] = {
      {"no name", [](nlohmann::ordered_json& m) { m.erase("name"); }, "MissingField"},
      {"a displayName of 64 KiB", [](nlohmann::ordered_json& m) { m["displayName"] = std::string(65536, 'd'); },
       "InvalidUpdateIdentity"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const std::string tar = editedTar("2.0.0", "build200", r.edit);
    serveFullArchive("2.0.0", zstdFrame(tar));
    newHash = "build200";
    RunResult prepared = prepare("2.0.0", "build200");
    EXPECT_EQ(prepared.exitCode, 1u);
    EXPECT_TRUE(containsText(prepared.err, std::string("error: ") + r.error)) << prepared.err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(recipeFile()));
    EXPECT_FALSE(fs::exists(preparedDocument()));

    RunResult applied = applyFullArchive("2.0.0", "build200", tar);
    EXPECT_EQ(applied.exitCode, 1u);
    nlohmann::json doc = result();
    EXPECT_EQ(doc["phase"], "validating_payload") << applied.err;
    EXPECT_EQ(doc["message"], r.error);
    EXPECT_TRUE(installedIntact("1.0.0"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(containsText(registeredName(), "Test App")) << registeredName();
  }
  prepareAndApply("2.0.0", "build200");
}

// A stale "<app>.previous" with a file held open in it (a scanner) cannot be deleted while
// an update that fails at its launch runs: what the swap set it aside into stays, and the
// prepared stage, which another preparation of that version would verify, never holds it.
TEST_F(UpdateSequenceTest, AStaleCopyHeldOpenNeverLandsInThePreparedStage) {
  const fs::path heldPath = installRoot() / "app.previous" / "Resources" / "data" / "notes.txt";
  fs::create_directories(heldPath.parent_path());
  writeFileBytes(heldPath, "notes of version 0.9.0\n");
  HANDLE held = CreateFileW(heldPath.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  prepareAndFailAtLaunch("2.0.0", "build200", "1.0.0");
  CloseHandle(held);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(leftovers(), std::vector<std::string>{"app.update-" + transactionId});

  // The next update sweeps it.
  prepareAndApply("3.0.0", "build300");
}

// What a swap cut while it deleted a stale previous it had set aside inside the prepared
// stage left before the swap set such copies aside elsewhere: the stage of 2.0.0 holding a
// second folder beside the bundle. The next preparation of that version does not reuse it
// and does not fail on it: it discards the stage with a warning and prepares afresh.
TEST_F(UpdateSequenceTest, APreparedStageHoldingASetAsidePreviousIsPreparedAfresh) {
  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
  RunResult first = prepare("2.0.0", "build200");
  ASSERT_EQ(first.exitCode, 0u) << first.err;
  newHash = "build200";
  fs::copy(appDir(), stage() / "TestApp.previous", fs::copy_options::recursive);

  RunResult again = prepare("2.0.0", "build200");
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_TRUE(containsText(again.err, "Warning: Discarding prepared update stage app.prepared-build200 "
                                      "that failed verification: error."))
      << again.err;
  EXPECT_EQ(fs::exists(stage() / "TestApp.previous"), false);

  RunResult applied = applyPrepared("2.0.0", "build200");
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(selfExtractionNames(), std::vector<std::string>{"build200.recipe.json"});
  prepareAndApply("3.0.0", "build300");
}

// "app" without its uninstall manager, which the installed-version rule needs, beside a
// "<app>.previous": a partial one (what a removal that met a held file leaves) is given up,
// since the staged build is verified whole; an intact one is what "app" becomes again, so
// that a rollback restores a working version.
TEST_F(UpdateSequenceTest, ADamagedAppBesideAPreviousCopyIsRepairedByTheNextUpdate) {
  fs::remove(appDir() / "Resources" / "uninstall");
  const fs::path partial = installRoot() / "app.previous" / "Resources" / "data";
  fs::create_directories(partial);
  writeFileBytes(partial / "notes.txt", "notes of version 0.9.0\n");
  prepareAndApply("2.0.0", "build200");
  ASSERT_FALSE(HasFatalFailure());

  // Now an intact copy waits beside the damaged one, and the next update fails at its launch.
  fs::copy(appDir(), installRoot() / "app.previous", fs::copy_options::recursive);
  fs::remove(appDir() / "Resources" / "uninstall");
  prepareAndFailAtLaunch("3.0.0", "build300", "2.0.0");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  prepareAndApply("4.0.0", "build400");
}

// Files made read-only after the install, each with a second name: the previous version
// goes after an update, on the several threads of its removal.
TEST_F(UpdateSequenceTest, ReadOnlyFilesWithTwoNamesLeaveNoPreviousVersion) {
  std::vector<TarMember> members = versionMembers("1.1.0", "build110");
  for (int i = 0; i < 40; ++i) {
    const std::string folder = "TestApp/Resources/data/ro-" + std::to_string(i);
    members.push_back({folder, '5', {}, {}, 0755});
    members.push_back({folder + "/a", '0', "shared " + std::to_string(i), {}, 0644});
    members.push_back({folder + "/b", '1', {}, folder + "/a", 0644});
  }
  RunResult installed = runInstaller(writeEmbeddedPackage(zstdCompress(makeTar(members)), "build110"));
  ASSERT_EQ(installed.exitCode, 0u) << installed.err;
  installedHash = "build110";
  for (int i = 0; i < 40; ++i) {
    const fs::path folder = appDir() / "Resources" / "data" / ("ro-" + std::to_string(i));
    ASSERT_TRUE(fs::equivalent(folder / "a", folder / "b"));
    ASSERT_TRUE(SetFileAttributesW((folder / "a").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  }

  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
  RunResult prepared = prepare("2.0.0", "build200");
  ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
  RunResult applied = applyPrepared("2.0.0", "build200");
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_FALSE(containsText(applied.err, "Could not remove previous application")) << applied.err;
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  prepareAndApply("3.0.0", "build300");
}

TEST_F(UpdateSequenceTest, FullArchiveTarsAreUnpackedAsTheInstallerReadsThemOrRefused) {
  // As GNU tar's pax format writes them: a name too long for the header in a pax record,
  // a truncated one in the header.
  const std::string longPath = "TestApp/Resources/data/" + std::string(110, 'l') + ".txt";
  TarBuilder pax;
  for (const TarMember& member : versionMembers("2.0.0", "build200")) {
    if (member.type == '5') {
      pax.dir(member.path + "/", 0644);
    } else {
      pax.file(member.path, member.content);
    }
  }
  const std::string records =
      TarBuilder::record("mtime", "1700000000.25") + TarBuilder::record("path", longPath);
  pax.header({.name = "TestApp/PaxHeaders/long", .typeflag = 'x', .size = records.size()})
      .data(records)
      .file(longPath.substr(0, 100), "the long one")
      .end();

  // Refused in "extracting", leaving the installed version as it was.
  const std::string whole = versionTar("2.0.0", "build200");
  std::string folderWithData = TarBuilder().header({.name = "TestApp/", .typeflag = '5', .size = 512}).bytes();
  folderWithData += whole;
  struct Refused {
    const char* what;
    std::string tar;
    const char* error;
  };
  const Refused refused[] = {
      {"cut at a header boundary", whole.substr(0, whole.size() - 1024), "TruncatedTar"},
      {"a folder entry with data", folderWithData, "InvalidTarSize"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    RunResult run = applyFullArchive("2.0.0", "build200", r.tar);
    EXPECT_EQ(run.exitCode, 1u);
    nlohmann::json doc = result();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["phase"], "extracting") << run.err;
    EXPECT_EQ(doc["message"], r.error);
    EXPECT_TRUE(installedIntact("1.0.0"));
    EXPECT_FALSE(fs::exists(retainedTar()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  RunResult run = applyFullArchive("2.0.0", "build200", pax.bytes());
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(result()["phase"], "complete");
  EXPECT_TRUE(installedIntact("2.0.0"));
  const fs::path data = appDir() / "Resources" / "data";
  EXPECT_EQ(readFileBytes(data / (std::string(110, 'l') + ".txt")), "the long one");
  EXPECT_FALSE(fs::exists(appDir() / fs::u8path(longPath.substr(std::string("TestApp/").size(), 92))));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateSequenceTest, AFullArchiveWithAFlippedBitIsNotPrepared) {
  const std::string tar = versionTar("2.0.0", "build200");
  std::string damaged = rawFrame(tar, RawFrame{.checksum = true});
  const std::size_t notes = damaged.find("notes of version 2.0.0");
  ASSERT_NE(notes, std::string::npos);
  damaged[notes] = static_cast<char>(damaged[notes] ^ 0x01);
  serveFullArchive("2.0.0", damaged);
  RunResult refused = prepare("2.0.0", "build200");
  EXPECT_EQ(refused.exitCode, 1u);
  EXPECT_TRUE(containsText(refused.err, "error: ZstdChecksumMismatch")) << refused.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(selfExtraction() / "build200.recipe.json"));
  EXPECT_FALSE(fs::exists(preparedDocument()));

  // The intact download is prepared and applied.
  prepareAndApply("2.0.0", "build200");
}

TEST_F(UpdateSequenceTest, AVersionRestoredWithoutAManifestKeepsItsOwnName) {
  fs::remove(installRoot() / ".hollowmere-uninstall.json");
  const fs::path desktop = profile / "Desktop";
  ASSERT_TRUE(fs::exists(desktop / "Test App.lnk"));
  RunResult failed = applyFullArchive("2.0.0", "build200", versionTar("2.0.0", "build200", true));
  EXPECT_EQ(failed.exitCode, 1u);
  EXPECT_EQ(result()["phase"], "launching") << failed.err;
  EXPECT_TRUE(installedIntact("1.0.0"));
  EXPECT_TRUE(containsText(registeredName(), "Test App")) << registeredName();
  EXPECT_FALSE(containsText(registeredName(), "Test App 2.0.0")) << registeredName();
  EXPECT_TRUE(fs::exists(desktop / "Test App.lnk"));
  EXPECT_FALSE(fs::exists(desktop / "Test App 2.0.0.lnk"));

  RunResult applied = applyFullArchive("2.0.1", "build201", versionTar("2.0.1", "build201"));
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_TRUE(containsText(registeredName(), "Test App 2.0.1")) << registeredName();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateSequenceTest, AFullArchiveUpdateOfAPreparedVersionLeavesNoStage) {
  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
  RunResult prepared = prepare("2.0.0", "build200");
  ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
  ASSERT_TRUE(fs::is_directory(stage()));
  RunResult applied = applyFullArchive("2.0.0", "build200", versionTar("2.0.0", "build200"));
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_FALSE(fs::exists(preparedDocument()));
  EXPECT_FALSE(fs::exists(recipeFile()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateSequenceTest, AnUpdateKilledBetweenItsTwoRenamesIsRecoveredByItsRetry) {
  // What the helper leaves when killed after moving "app" aside: the installed version in
  // "<app>.previous", the unpacked stage, and no "app"; an older run's stage beside them.
  const std::string tar = versionTar("2.0.0", "build200");
  newHash = "build200";
  writeFileBytes(retainedTar(), tar);
  writePlan("2.0.0");
  const fs::path stagePath = installRoot() / ("app.update-" + transactionId);
  fs::create_directories(stagePath / "TestApp" / "bin");
  writeFileBytes(stagePath / "TestApp" / "bin" / "launcher.exe", "half");
  fs::create_directories(installRoot() / ("app.update-" + std::string(32, 'a')) / "TestApp");
  fs::rename(appDir(), installRoot() / "app.previous");

  // The retry of the same plan, as the scheduled task runs it again.
  RunResult retried = runHelper(helperPath());
  ASSERT_EQ(retried.exitCode, 0u) << retried.err;
  EXPECT_EQ(result()["phase"], "complete");
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(containsText(registeredName(), "Test App 2.0.0")) << registeredName();
}

// What a cut removal of an obsolete prepared stage leaves (one of its files gone, its
// document and recipe beside it), and the same for the requested version's own stage:
// the next preparation discards the stage with a warning instead of failing on it, and
// the version it prepares applies.
TEST_F(UpdateSequenceTest, APreparedStageWithAFileMissingIsDiscardedByTheNextPreparation) {
  serveFullArchive("2.0.1", zstdFrame(versionTar("2.0.1", "build201")));
  RunResult first = prepare("2.0.1", "build201");
  ASSERT_EQ(first.exitCode, 0u) << first.err;
  const fs::path obsolete = installRoot() / "app.prepared-build201";
  fs::remove(obsolete / "TestApp" / "Resources" / "data" / "notes.txt");

  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
  RunResult other = prepare("2.0.0", "build200");
  ASSERT_EQ(other.exitCode, 0u) << other.err;
  EXPECT_TRUE(containsText(other.err, "Warning: Discarding prepared update stage app.prepared-build201 "
                                      "that failed verification: error.FileNotFound"))
      << other.err;
  EXPECT_FALSE(fs::exists(obsolete));
  EXPECT_FALSE(fs::exists(selfExtraction() / "build201.recipe.json"));

  // The requested version's own stage, with a file missing: fetched again, not refused.
  newHash = "build200";
  fs::remove(stage() / "TestApp" / "Resources" / "data" / "notes.txt");
  const std::size_t fetched = server->requests().size();
  RunResult again = prepare("2.0.0", "build200");
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_TRUE(containsText(again.err, "Warning: Discarding prepared update stage app.prepared-build200 "
                                      "that failed verification: error.FileNotFound"))
      << again.err;
  EXPECT_GT(server->requests().size(), fetched) << "downloaded afresh";

  RunResult applied = applyPrepared("2.0.0", "build200");
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(selfExtractionNames(), std::vector<std::string>{"build200.recipe.json"});
  prepareAndApply("3.0.0", "build300");
}

// A run cut while it writes a recipe or the prepared-update document leaves the writer's
// temporary file (a recipe's size) in "self-extraction": the next preparation or
// application, each holding the prepare lock, removes it.
TEST_F(UpdateSequenceTest, TemporaryFilesOfCutDocumentWritesAreSwept) {
  const fs::path beforePreparation = selfExtraction() / "0123456789abcdef";
  writeFileBytes(beforePreparation, std::string(3 * 1024 * 1024, '{'));
  serveFullArchive("2.0.0", zstdFrame(versionTar("2.0.0", "build200")));
  RunResult prepared = prepare("2.0.0", "build200");
  ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
  EXPECT_FALSE(fs::exists(beforePreparation));

  const fs::path beforeApplication = selfExtraction() / "fedcba9876543210";
  writeFileBytes(beforeApplication, "{\"schema_version\":2,");
  RunResult applied = applyPrepared("2.0.0", "build200");
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_FALSE(fs::exists(beforeApplication));
  EXPECT_TRUE(installedIntact("2.0.0"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(selfExtractionNames(), std::vector<std::string>{"build200.recipe.json"});
}

// The next update keeps nothing of an empty prepared stage a stopped helper left, whether
// the helper's retry comes first (it finds the update done, not a stage, and leaves the
// installed version's recipe alone) or the next preparation.
TEST_F(UpdateSequenceTest, AnEmptyPreparedStageLeftByAStoppedHelperIsSwept) {
  leaveEmptyPreparedStage();
  ASSERT_FALSE(HasFatalFailure());
  RunResult retried = runHelper(helperPath());
  EXPECT_EQ(retried.exitCode, 1u) << retried.err;
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_TRUE(fs::exists(recipeFile())) << "the installed version's recipe stays";
  EXPECT_TRUE(installedIntact("2.0.0"));
  prepareAndApply("3.0.0", "build300");
  EXPECT_TRUE(containsText(registeredName(), "Test App 3.0.0")) << registeredName();
}

TEST_F(UpdateSequenceTest, AnEmptyPreparedStageIsSweptByTheNextPreparation) {
  leaveEmptyPreparedStage();
  ASSERT_FALSE(HasFatalFailure());
  prepareAndApply("3.0.0", "build300");
}

// The helper's clean-up script stopped after an update: the helper copy and its script
// stay in the temporary folder, and no later run took them. The next run (here the next
// preparation) takes both, but not a helper that the application has made for an update
// and not yet started; the next update then goes as usual.
TEST_F(UpdateSequenceTest, AHelperAndItsScriptLeftInTempGoWithTheNextRun) {
  prepareAndApply("2.0.0", "build200");
  ASSERT_TRUE(helperDeletedEventually());
  const fs::path stopped = helperPath();
  fs::copy_file(binDir() / kHelperSource, stopped);
  auto ping = system32ToolPath("ping.exe");
  ASSERT_TRUE(ping);
  auto script = composeCleanupScript(narrow(stopped.wstring()), *ping);
  ASSERT_TRUE(script);
  const fs::path stoppedScript = temp / "hollowmere-cleanup-5e.cmd";
  writeFileBytes(stoppedScript, *script);
  const fs::path notStarted = temp / formatUpdateHelperName(std::string(32, 'c'));
  fs::copy_file(binDir() / kHelperSource, notStarted);

  serveFullArchive("2.0.1", zstdFrame(versionTar("2.0.1", "build201")));
  RunResult prepared = prepare("2.0.1", "build201");
  ASSERT_EQ(prepared.exitCode, 0u) << prepared.err;
  EXPECT_FALSE(fs::exists(stopped));
  EXPECT_FALSE(fs::exists(stoppedScript));
  EXPECT_TRUE(fs::is_regular_file(notStarted));

  RunResult applied = applyPrepared("2.0.1", "build201");
  ASSERT_EQ(applied.exitCode, 0u) << applied.err;
  EXPECT_TRUE(installedIntact("2.0.1"));
  EXPECT_TRUE(helperDeletedEventually());
  EXPECT_TRUE(fs::is_regular_file(notStarted));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hm::test
