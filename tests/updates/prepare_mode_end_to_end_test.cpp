// The real extractor.exe in "--prepare-update" mode against an install laid out on disk and
// a loopback update server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "extractor/archive/recipe_file.h"
#include "extractor/archive/tar_extractor.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/prepare_lock.h"
#include "tests/support/test_support.h"
#include "tests/updates/preparation_fixture.h"
#include "tests/updates/loopback_http_server.h"
#include "tests/updates/patch_writer.h"

namespace hm::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An install in a scratch folder, with the paths and the server a run of the program needs.
// Members are initialized in the order declared and each path builds on an earlier one, so they
// cannot be reordered freely. The server lives as long as the install and can answer while the
// child process runs.
struct DiskInstall {
  fs::path scratch = makeScratchDir("prepare-mode");
  fs::path localAppData = scratch / "local";
  fs::path channelRoot = localAppData / "com.example.notes" / "canary";
  fs::path appDir = channelRoot / "app";
  std::string transaction = "fedcba9876543210fedcba9876543210";
  // The file name must carry the same transaction id as the document, which is why request()
  // replaces the id of the shared valid request.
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
    ExtractionTarget target{.fs = &io, .destination = root->get()};
    auto recorded = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
    // The extraction's root and, further down, the channel root are closed before the rename,
    // since Windows can refuse to rename a folder while handles are open.
    if (target.rootOpen) io.close(target.root);
    EXPECT_TRUE(recorded) << outcomeOf(recorded);
    // Without a recipe "self-extraction" is not even created; the lock test relies on its absence
    // to show that a refused run wrote nothing there.
    if (withRecipe && recorded) {
      fs::create_directories(channelRoot / "self-extraction");
      auto self = openDirectoryOwned(io, FileHandle{}, narrow((channelRoot / "self-extraction").wstring()));
      EXPECT_TRUE(self && writeRecipeFile(io, self->get(), "aaa111.recipe.json", recorded->recipe));
    }
    root->reset();
    fs::rename(channelRoot / "Notes-canary", appDir);
  }

  // The checks' valid request, pointed at this install and this server.
  Json request() const {
    // The remaining keys already fit: the bundle unpacked here is build "aaa111" of the same
    // identifier and channel.
    Json document = prep::validRequest();
    document["transaction_id"] = transaction;
    document["base_url"] = server.url("/notes");
    document["channel_root"] = narrow(channelRoot.wstring());
    document["app_bundle_path"] = narrow(appDir.wstring());
    return document;
  }

  // Writes the request file just before the start, so each run sees the document passed in.
  // LOCALAPPDATA points into the scratch folder, which makes the child look for the install there
  // and not in the user's own profile.
  RunResult run(const Json& document) {
    writeFileBytes(requestPath, document.dump());
    RunOptions options;
    options.environment[L"LOCALAPPDATA"] = localAppData.wstring();
    return runProgram(binDir() / "extractor.exe",
                      {L"--prepare-update", requestPath.wstring(), L"--quiet"}, options);
  }
};

// With no recipe for "aaa111" the delta attempt ends in FileNotFound. That is reported on the
// error stream but is not fatal: the run goes on with the full archive and exits with 0.
TEST(PrepareUpdateMode, StreamsTheFullArchiveWhenNoRecipeAllowsADeltaAndStagesIt) {
  DiskInstall install;
  install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst",
                         CannedResponse{.body = zstdFrame(bundleTar("1.1.0", "bbb222", install.server.url("/notes")))});
  RunResult result = install.run(install.request());
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  EXPECT_NE(result.err.find("Delta preparation unavailable (FileNotFound); streaming the full update.\n"),
            std::string::npos)
      << result.err;
  const fs::path prepared = install.channelRoot / "app.prepared-bbb222";
  EXPECT_TRUE(fs::is_regular_file(prepared / "Notes-canary" / "bin" / "launcher.exe"));
  // The folder named after the transaction is the working stage; after success only the one named
  // after the target hash may remain.
  EXPECT_FALSE(fs::exists(install.channelRoot / ("app.prepare-" + install.transaction)));
  const fs::path self = install.channelRoot / "self-extraction";
  EXPECT_TRUE(fs::is_regular_file(self / "bbb222.recipe.json"));
  auto document = nlohmann::json::parse(readFileBytes(self / ".hollowmere-prepared-update.json"));
  EXPECT_EQ(document["hash"], "bbb222");
  EXPECT_EQ(document["staging_path"], narrow(prepared.wstring()));
  EXPECT_TRUE(fs::is_regular_file(install.appDir / "main.js")) << "the installed version stays";
}

// Only the patch is registered with the server, no full archive, so the new tree has to come from
// the installed files plus the patch. The absent fallback message confirms that path.
TEST(PrepareUpdateMode, PatchesTheInstalledTreeOnDisk) {
  DiskInstall install(true);
  const std::string url = install.server.url("/notes");
  install.server.respond("/notes/canary-win-x64-aaa111.patch",
                         CannedResponse{.body = diffPatch(bundleTar("1.0.0", "aaa111", url),
                                                          bundleTar("1.1.0", "bbb222", url))});
  RunResult result = install.run(install.request());
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  EXPECT_EQ(result.err.find("Delta preparation unavailable"), std::string::npos) << result.err;
  const fs::path prepared = install.channelRoot / "app.prepared-bbb222";
  // The old tree's metadata says "aaa111", so finding the new hash shows that the patched content
  // was staged.
  EXPECT_NE(readFileBytes(prepared / "Notes-canary" / "Resources" / "version.json").find("bbb222"),
            std::string::npos);
  const fs::path self = install.channelRoot / "self-extraction";
  EXPECT_TRUE(fs::is_regular_file(self / "aaa111.recipe.json"));
  EXPECT_TRUE(fs::is_regular_file(self / "bbb222.recipe.json"));
  // Temporary files whose names start with ".patch-" must be gone after the run, while the recipes
  // of both builds stay.
  for (const auto& entry : fs::directory_iterator(self)) {
    EXPECT_FALSE(entry.path().filename().wstring().starts_with(L".patch-")) << entry.path();
  }
}

TEST(PrepareUpdateMode, ReportsTheErrorNameAndLeavesNoStage) {
  struct Case {
    const char* what;
    bool wrongDigest;  // the request names an archive SHA-256 the download does not have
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
    EXPECT_FALSE(fs::exists(install.channelRoot / ("app.prepare-" + install.transaction)));
    EXPECT_FALSE(fs::exists(install.channelRoot / "app.prepared-bbb222"));
    EXPECT_FALSE(fs::exists(install.channelRoot / "self-extraction" / "bbb222.recipe.json"));
    EXPECT_NE(readFileBytes(install.appDir / "Resources" / "version.json").find("aaa111"), std::string::npos)
        << "the installed version stays";
  }
}

// The test process holds the lock and the extractor runs as a child, so the refusal is shown to
// work across processes.
TEST(PrepareUpdateMode, LockHeldByAnotherProcessRefusesTheRunUntilReleased) {
  DiskInstall install;
  install.server.respond("/notes/canary-win-x64-1.1.0.tar.zst",
                         CannedResponse{.body = zstdFrame(bundleTar("1.1.0", "bbb222", install.server.url("/notes")))});
  FileSystem& io = nativeFileSystem();
  auto root = openDirectoryOwned(io, FileHandle{}, narrow(install.channelRoot.wstring()));
  ASSERT_TRUE(root) << outcomeOf(root);
  auto held = acquirePrepareLock(io, root->get());
  ASSERT_TRUE(held) << outcomeOf(held);
  RunResult busy = install.run(install.request());
  EXPECT_EQ(busy.exitCode, 1u);
  EXPECT_NE(busy.err.find("error: UpdatePreparationBusy"), std::string::npos) << busy.err;
  EXPECT_TRUE(install.server.requests().empty()) << "nothing is fetched while another run holds the lock";
  EXPECT_FALSE(fs::exists(install.channelRoot / "self-extraction"));
  // The lock goes first, then the folder handle it was taken through. The same request then
  // succeeds.
  held->reset();
  root->reset();
  RunResult free = install.run(install.request());
  EXPECT_EQ(free.exitCode, 0u) << free.err;
  EXPECT_TRUE(fs::is_directory(install.channelRoot / "app.prepared-bbb222"));
  // The lock file is still there after a finished run, so its mere existence does not mean that
  // the lock is held.
  EXPECT_TRUE(fs::is_regular_file(install.channelRoot / ".hollowmere-prepare.lock"));

  // A folder in the lock file's place is a different error from a busy lock, and the run must
  // leave that folder alone.
  DiskInstall folderLock;
  fs::create_directory(folderLock.channelRoot / ".hollowmere-prepare.lock");
  RunResult invalid = folderLock.run(folderLock.request());
  EXPECT_EQ(invalid.exitCode, 1u);
  EXPECT_NE(invalid.err.find("error: InvalidUpdateLock"), std::string::npos) << invalid.err;
  EXPECT_TRUE(fs::is_directory(folderLock.channelRoot / ".hollowmere-prepare.lock"));
}

}  // namespace
}  // namespace hm::test
