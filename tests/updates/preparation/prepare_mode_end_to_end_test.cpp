// The real extractor.exe in "--prepare-update" mode against an install laid out on disk and
// a loopback update server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "extractor/archive/recipe_file.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/prepare_lock.h"
#include "tests/support/test_support.h"
#include "tests/updates/preparation/preparation_fixture.h"
#include "tests/updates/loopback_http_server.h"
#include "tests/updates/patch_writer.h"
#include "tests/support/tar_builder.h"

namespace hm::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One installed build, aaa111, in a scratch directory of its own with a loopback server of its
// own. Members are initialised in declaration order, and each path is built from the ones above
// it, so reordering them would read a path before it exists. `requestPath` carries `transaction`
// in its file name; the two have to change together, because a request file not named after its
// transaction is refused.
struct DiskInstall {
  fs::path scratch = makeScratchDir("prepare-mode");
  fs::path localAppData = scratch / "local";
  fs::path channelRoot = localAppData / "com.example.notes" / "canary";
  fs::path appDir = channelRoot / "app";
  std::string transaction = "fedcba9876543210fedcba9876543210";
  fs::path requestPath = channelRoot / (".hollowmere-prepare-" + transaction + ".json");
  LoopbackHttpServer server;

  // `withRecipe`: the installed version's recipe is in "self-extraction", as the installer
  // leaves it, so that a patch can start from the installed tree.
  explicit DiskInstall(bool withRecipe = false) {
    fs::create_directories(channelRoot);
    FileSystem& io = nativeFileSystem();
    auto root = openDirectoryOwned(io, FileHandle{}, narrow(channelRoot.wstring()));
    EXPECT_TRUE(root) << outcomeOf(root);
    const std::string tar = bundleTar("1.0.0", "aaa111", server.url("/notes"));
    MemoryReader reader(tar);
    // The extraction writes below the channel root, where the archive's top folder appears as
    // "Notes-canary". Unpacking and recording happen in one pass, so the recipe describes the very
    // tar that the patch tests rebuild with the same arguments as the base of their patch.
    ExtractionTarget target{.fs = &io, .destination = root->get()};
    auto recorded = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
    // Handles into the new tree are given up before the rename at the end, since Windows can
    // refuse to rename a folder while something in it is open.
    target.root.reset();
    EXPECT_TRUE(recorded) << outcomeOf(recorded);
    // An EXPECT does not stop the constructor, so a failed extraction still gets here and
    // `recorded` must be tested before its recipe is read.
    if (withRecipe && recorded) {
      fs::create_directories(channelRoot / "self-extraction");
      auto self = openDirectoryOwned(io, FileHandle{}, narrow((channelRoot / "self-extraction").wstring()));
      EXPECT_TRUE(self && writeRecipeFile(io, self->get(), "aaa111.recipe.json", recorded->recipe));
    }
    root->reset();
    // The archive names its top folder after the bundle and channel, but an installed version
    // lives in "app", which is where the request's `app_bundle_path` points.
    fs::rename(channelRoot / "Notes-canary", appDir);
  }

  // The checks' valid request, pointed at this install and this server.
  Json request() const {
    // The identifier, channel and hashes of the canned request already agree with the folder names
    // and the tar above. What varies per install is replaced here; `base_url` has to equal the
    // address that was put into the installed bundle's metadata, or the identity check would
    // refuse the run.
    Json document = prep::validRequest();
    document["transaction_id"] = transaction;
    document["base_url"] = server.url("/notes");
    document["channel_root"] = narrow(channelRoot.wstring());
    document["app_bundle_path"] = narrow(appDir.wstring());
    return document;
  }

  // A later request of the application comes with a transaction of its own.
  void newTransaction(std::string id) {
    // The path is rebuilt from the member, because `id` has been moved from by then.
    transaction = std::move(id);
    requestPath = channelRoot / (".hollowmere-prepare-" + transaction + ".json");
  }

  // `killWhen`: the run is killed as soon as it answers true.
  RunResult run(const Json& document, std::function<bool()> killWhen = {}) {
    // The request is written anew for each run, so a second run after newTransaction() finds a
    // file under the new name while the earlier one stays in the channel root.
    writeFileBytes(requestPath, document.dump());
    RunOptions options;
    // The child process looks for the channel root below this variable, which leads it to the
    // scratch install instead of the user's own profile.
    options.environment[L"LOCALAPPDATA"] = localAppData.wstring();
    options.killWhen = std::move(killWhen);
    return runProgram(binDir() / "extractor.exe",
                      {L"--prepare-update", requestPath.wstring(), L"--quiet"}, options);
  }
};

TEST(PrepareUpdateMode, StreamsTheFullArchiveWhenNoRecipeAllowsADeltaAndStagesIt) {
  DiskInstall install;
  // The artifact is asked for at the base URL followed by the request's `artifact_file`, and its
  // body is the compressed tar of the target build.
  install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst",
                         CannedResponse{.body = zstdFrame(bundleTar("1.1.0", "bbb222", install.server.url("/notes")))});
  RunResult result = install.run(install.request());
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  // A delta that cannot start is reported by its error name and does not fail the run. Here the
  // missing recipe gives FileNotFound, and the exit code is still 0.
  EXPECT_NE(result.err.find("Delta preparation unavailable (FileNotFound); streaming the full update.\n"),
            std::string::npos)
      << result.err;
  // The finished stage is named after the target hash, the working stage after the transaction.
  // The working one must be gone at the end, the finished one present.
  const fs::path prepared = install.channelRoot / "app.prepared-bbb222";
  EXPECT_TRUE(fs::is_regular_file(prepared / "Notes-canary" / "bin" / "launcher.exe"));
  EXPECT_FALSE(fs::exists(install.channelRoot / ("app.prepare-" + install.transaction)));
  const fs::path self = install.channelRoot / "self-extraction";
  EXPECT_TRUE(fs::is_regular_file(self / "bbb222.recipe.json"));
  auto document = nlohmann::json::parse(readFileBytes(self / ".hollowmere-prepared-update.json"));
  EXPECT_EQ(document["hash"], "bbb222");
  EXPECT_EQ(document["staging_path"], narrow(prepared.wstring()));
  EXPECT_TRUE(fs::is_regular_file(install.appDir / "main.js")) << "the installed version stays";
}

TEST(PrepareUpdateMode, PatchesTheInstalledTreeOnDisk) {
  DiskInstall install(true);
  const std::string url = install.server.url("/notes");
  // The patch address carries the hash of the installed build it starts from, not the hash it
  // leads to. Both tars name the same server, so the rebuilt version.json passes as this install's
  // update.
  install.server.respond("/notes/canary-win-x64-aaa111.patch",
                         CannedResponse{.body = diffPatch(bundleTar("1.0.0", "aaa111", url),
                                                          bundleTar("1.1.0", "bbb222", url))});
  RunResult result = install.run(install.request());
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  // Exit code 0 alone would not tell which route was taken, as the full route can end that way
  // too. The missing message is what shows that the patch did the work.
  EXPECT_EQ(result.err.find("Delta preparation unavailable"), std::string::npos) << result.err;
  const fs::path prepared = install.channelRoot / "app.prepared-bbb222";
  EXPECT_NE(readFileBytes(prepared / "Notes-canary" / "Resources" / "version.json").find("bbb222"),
            std::string::npos);
  const fs::path self = install.channelRoot / "self-extraction";
  EXPECT_TRUE(fs::is_regular_file(self / "aaa111.recipe.json"));
  EXPECT_TRUE(fs::is_regular_file(self / "bbb222.recipe.json"));
  // The downloaded patch is kept under a name starting with ".patch-" in this folder, and nothing
  // of it may remain after success.
  for (const auto& entry : fs::directory_iterator(self)) {
    EXPECT_FALSE(entry.path().filename().wstring().starts_with(L".patch-")) << entry.path();
  }
}

TEST(PrepareUpdateMode, ReportsTheErrorNameAndLeavesNoStage) {
  struct Case {
    const char* what;
    bool wrongDigest;  // the request names an archive SHA-256 the download does not have
    // Serves the tar as three frames, the middle one declaring the wide window, so that the limit
    // has to hold for later frames as well as for the first.
    bool wideMiddleFrame;
    const char* error;
  };
  const Case cases[] = {
      {"the archive's SHA-256 differs", true, false, "ArchiveHashMismatch"},
      {"a middle frame declares a 128 MiB window", false, true, "ZstdWindowTooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskInstall install;
    const std::string tar = bundleTar("1.1.0", "bbb222", install.server.url("/notes"));
    Json request = install.request();
    // Size and digest must come together to pass the request checks, so the true size goes with a
    // well-formed digest that is wrong. The run then gets as far as the download and fails on its
    // content, not on the request.
    if (c.wrongDigest) {
      request["tar_size"] = tar.size();
      request["tar_sha256"] = std::string(64, 'f');
    }
    const std::string body = c.wideMiddleFrame
                                 ? threeFramesWithAWideMiddle(tar, [](const std::string& part) { return zstdFrame(part); })
                                 : zstdFrame(tar);
    install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst", CannedResponse{.body = body});
    RunResult result = install.run(request);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.err.find(std::string("error: ") + c.error), std::string::npos) << result.err;
    // A failed run may leave neither the working stage, nor a finished stage, nor a recipe for the
    // target. A leftover of the last two could be taken for a completed preparation.
    EXPECT_FALSE(fs::exists(install.channelRoot / ("app.prepare-" + install.transaction)));
    EXPECT_FALSE(fs::exists(install.channelRoot / "app.prepared-bbb222"));
    EXPECT_FALSE(fs::exists(install.channelRoot / "self-extraction" / "bbb222.recipe.json"));
    EXPECT_NE(readFileBytes(install.appDir / "Resources" / "version.json").find("aaa111"), std::string::npos)
        << "the installed version stays";
  }
}

// A build whose paths Windows takes for one file or folder is refused by name on the patch
// route and on the full route (which the patch route falls back to): no stage is left, and
// nothing of it reaches the installed version or the channel root.
TEST(PrepareUpdateMode, PathsThatNameOneFileOnWindowsAreRefusedOnBothRoutes) {
  struct Case {
    const char* what;
    std::string entries;
    const char* firstSpelling;  // below the bundle
  };
  // The three cases collide in different ways: through parent folders that no entry declares,
  // through a declared folder against an implied one, and through letters beyond ASCII. In the
  // last, the UTF-8 bytes C3 84 and C3 A4 are the two cases of one letter, which a comparison
  // folding just A-Z would keep apart.
  const Case cases[] = {
      {"two folders implied only by file paths",
       TarBuilder().file("Notes-canary/Resources/Lib/x.txt", "x").file("Notes-canary/Resources/lib/y.txt", "y").bytes(),
       "Resources/Lib"},
      {"a folder entry and a file below its other spelling",
       TarBuilder().dir("Notes-canary/sub/").file("Notes-canary/SUB/f", "f").bytes(), "sub"},
      {"two folder entries apart only outside A-Z",
       TarBuilder().dir("Notes-canary/Resources/\xC3\x84/").dir("Notes-canary/Resources/\xC3\xA4/").bytes(),
       "Resources/\xC3\x84"},
  };
  for (const Case& c : cases) {
    for (const bool patchRoute : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (patchRoute ? ", patch route" : ", full route"));
      // The installed recipe is laid out just for the patch route; without it the delta stops
      // early and the full route runs alone.
      DiskInstall install(patchRoute);
      const std::string url = install.server.url("/notes");
      const std::string bad = bundleTar("1.1.0", "bbb222", url, "console.log('notes')\n", c.entries);
      // The full archive is served on both routes, because a refused patch falls back to it and
      // must meet the same refusal there.
      install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst", CannedResponse{.body = zstdFrame(bad)});
      if (patchRoute) {
        install.server.respond("/notes/canary-win-x64-aaa111.patch",
                               CannedResponse{.body = diffPatch(bundleTar("1.0.0", "aaa111", url), bad)});
      }
      RunResult result = install.run(install.request());
      EXPECT_EQ(result.exitCode, 1u) << result.err;
      EXPECT_NE(result.err.find("error: DuplicateArchivePath"), std::string::npos) << result.err;
      // On the patch route the delta itself runs into the colliding paths. On the full route it
      // never gets that far, for want of a recipe.
      const std::string delta = patchRoute ? "DuplicateArchivePath" : "FileNotFound";
      EXPECT_NE(result.err.find("Delta preparation unavailable (" + delta + ")"), std::string::npos) << result.err;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(install.channelRoot)) {
        names.push_back(narrow(entry.path().filename().wstring()));
      }
      // Directory iteration has no fixed order, so the names are sorted before the comparison. In
      // byte order '-' (2D) comes before '.' (2E), which puts the request file ahead of the lock
      // file.
      std::sort(names.begin(), names.end());
      const std::string request = ".hollowmere-prepare-" + install.transaction + ".json";
      // The exact list catches any stray stage whatever its name. The lock file and
      // "self-extraction" are expected to outlive a failed run.
      EXPECT_EQ(names, (std::vector<std::string>{request, ".hollowmere-prepare.lock", "app", "self-extraction"}));
      EXPECT_FALSE(fs::exists(install.channelRoot / "self-extraction" / "bbb222.recipe.json"));
      // The spelling is widened first, since a path built from narrow text on Windows goes through
      // the process code page and could garble the non-ASCII case.
      EXPECT_FALSE(fs::exists(install.appDir / fs::path(widen(c.firstSpelling))));
      EXPECT_NE(readFileBytes(install.appDir / "Resources" / "version.json").find("aaa111"), std::string::npos)
          << "the installed version stays";
    }
  }
}

TEST(PrepareUpdateMode, LockHeldByAnotherProcessRefusesTheRunUntilReleased) {
  DiskInstall install;
  install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst",
                         CannedResponse{.body = zstdFrame(bundleTar("1.1.0", "bbb222", install.server.url("/notes")))});
  FileSystem& io = nativeFileSystem();
  auto root = openDirectoryOwned(io, FileHandle{}, narrow(install.channelRoot.wstring()));
  ASSERT_TRUE(root) << outcomeOf(root);
  // The test process takes the lock through the same function the program uses, so the child meets
  // a real holder in another process.
  auto held = acquirePrepareLock(io, root->get());
  ASSERT_TRUE(held) << outcomeOf(held);
  RunResult busy = install.run(install.request());
  EXPECT_EQ(busy.exitCode, 1u);
  EXPECT_NE(busy.err.find("error: UpdatePreparationBusy"), std::string::npos) << busy.err;
  // No request reached the server and "self-extraction" does not exist, which shows that the lock
  // is taken before either step.
  EXPECT_TRUE(install.server.requests().empty()) << "nothing is fetched while another run holds the lock";
  EXPECT_FALSE(fs::exists(install.channelRoot / "self-extraction"));
  held->reset();
  root->reset();
  // The same request succeeds once the lock is free, so the refused run left nothing behind that
  // stands in its way.
  RunResult free = install.run(install.request());
  EXPECT_EQ(free.exitCode, 0u) << free.err;
  EXPECT_TRUE(fs::is_directory(install.channelRoot / "app.prepared-bbb222"));
  // The lock file itself stays after the run. Its presence does not mean busy; what counts is
  // whether someone holds it.
  EXPECT_TRUE(fs::is_regular_file(install.channelRoot / ".hollowmere-prepare.lock"));

  // A folder in the lock's place is a different failure from a held lock: it gets its own error
  // name, and the folder is not removed to make room.
  DiskInstall folderLock;
  fs::create_directory(folderLock.channelRoot / ".hollowmere-prepare.lock");
  RunResult invalid = folderLock.run(folderLock.request());
  EXPECT_EQ(invalid.exitCode, 1u);
  EXPECT_NE(invalid.err.find("error: InvalidUpdateLock"), std::string::npos) << invalid.err;
  EXPECT_TRUE(fs::is_directory(folderLock.channelRoot / ".hollowmere-prepare.lock"));
}

TEST(PrepareUpdateMode, AFileHeldInAnOrphanedPreparedStageOnlyWarns) {
  DiskInstall install;
  // A stage of another version that no document describes any more, one of its files held
  // open without delete sharing (by a scanner, say).
  const fs::path orphan = install.channelRoot / "app.prepared-ccc333";
  fs::create_directories(orphan / "Notes-canary");
  writeFileBytes(orphan / "Notes-canary" / "main.js", "old");
  // FILE_SHARE_DELETE is left out on purpose of the test: while this handle is open, another
  // process cannot delete the file, so the clean-up of the orphan has to fail.
  HANDLE held = CreateFileW((orphan / "Notes-canary" / "main.js").wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst",
                         CannedResponse{.body = zstdFrame(bundleTar("1.1.0", "bbb222", install.server.url("/notes")))});
  RunResult heldRun = install.run(install.request());
  // The handle is closed before the checks, so that the second run below can remove the file.
  CloseHandle(held);
  EXPECT_EQ(heldRun.exitCode, 0u) << heldRun.err;
  // Failing to clear an old stage is a warning that names the folder, and the new preparation
  // still counts as successful.
  EXPECT_NE(heldRun.err.find("Warning: Could not remove orphaned prepared update stage app.prepared-ccc333: error."),
            std::string::npos)
      << heldRun.err;
  EXPECT_TRUE(fs::is_regular_file(install.channelRoot / "app.prepared-bbb222" / "Notes-canary" / "bin" / "launcher.exe"));
  EXPECT_TRUE(fs::is_regular_file(orphan / "Notes-canary" / "main.js"));

  // Once the hold is gone the next run clears the orphan, reusing what it prepared.
  RunResult next = install.run(install.request());
  EXPECT_EQ(next.exitCode, 0u) << next.err;
  EXPECT_EQ(next.err.find("Warning:"), std::string::npos) << next.err;
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::is_directory(install.channelRoot / "app.prepared-bbb222"));
}

TEST(PrepareUpdateMode, APreparationKilledDuringItsPatchDownloadLeavesNoPartialBehindTheNextOne) {
  DiskInstall install(true);
  const std::string url = install.server.url("/notes");
  const fs::path self = install.channelRoot / "self-extraction";
  const std::string patchPath = "/notes/canary-win-x64-aaa111.patch";
  // The update service stalls halfway through the patch; the run is killed there, once a
  // first piece of the patch is on disk.
  install.server.respond(patchPath, CannedResponse{.body = std::string(256 * 1024, 'p'),
                                                   .sendOnly = 160 * 1024,
                                                   .stallAfterSending = true});
  const fs::path partial = self / (".patch-" + install.transaction + "-0.partial");
  // The predicate is asked while the child runs, at first before the partial exists, hence the
  // error_code overload, which does not throw. The threshold of 65536 bytes lies well below the
  // 163840 the server sends before it stalls, so it can be reached; a threshold above that would
  // never trigger the kill.
  RunResult killed = install.run(install.request(), [&partial] {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    return !error && size >= 65536;
  });
  // If the run had ended by itself, there would be no abandoned partial and the rest of the test
  // would prove nothing.
  ASSERT_TRUE(killed.killed) << "exit " << killed.exitCode << ": " << killed.err;
  ASSERT_TRUE(fs::is_regular_file(partial)) << "what the killed run leaves";

  // The application asks again, in a transaction of its own, and this time the patch comes
  // whole.
  install.server.respond(patchPath, CannedResponse{.body = diffPatch(bundleTar("1.0.0", "aaa111", url),
                                                                     bundleTar("1.1.0", "bbb222", url))});
  // With a new transaction the next partial has another name, so the old file is not simply
  // overwritten. It has to be found and removed as a leftover.
  install.newTransaction("00112233445566778899aabbccddeeff");
  RunResult complete = install.run(install.request());
  EXPECT_EQ(complete.exitCode, 0u) << complete.err;
  EXPECT_EQ(complete.err.find("Delta preparation unavailable"), std::string::npos) << complete.err;
  EXPECT_TRUE(fs::is_directory(install.channelRoot / "app.prepared-bbb222"));
  // The suffix check covers the partials of both transactions, the abandoned one and the one just
  // finished.
  for (const auto& entry : fs::directory_iterator(self)) {
    EXPECT_FALSE(entry.path().filename().wstring().ends_with(L".partial")) << entry.path();
  }
}

}  // namespace
}  // namespace hm::test
