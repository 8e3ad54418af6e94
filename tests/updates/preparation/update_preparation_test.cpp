/*
 * Runs prepareUpdate from end to end on an in-memory file system and a canned server, then checks
 * its result, the paths requested and what is left on disk. A run checks the request, takes the
 * lock and clears interrupted stages before it downloads, then tries the patch chain from the
 * installed build and turns to the full archive if the chain fails. The bundle is unpacked into
 * kStage, its recipe is saved, the stage is renamed to kPrepared, and the document follows. Server
 * answers and leftovers must be arranged before prepare(), which performs the whole run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/foundation/prepare_lock.h"
#include "extractor/foundation/sha256.h"
#include "extractor/updates/preparation/update_preparation.h"
#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;

const std::string kTargetRecipe = kSelfExtraction + "\\bbb222.recipe.json";
const std::string kDocument = kSelfExtraction + "\\.hollowmere-prepared-update.json";
const std::string kFullArchivePath = "/notes/canary-win-x64-1.1.0.tar.zst";

// The document counts as much as the folders, since it would announce an update whose files are
// not there. This does not fit a run that fails at the final move, because the recipe stays behind
// then.
void expectNothingStaged(PreparationFixture& f) {
  EXPECT_FALSE(f.fs.exists(kStage));
  EXPECT_FALSE(f.fs.exists(kPrepared));
  EXPECT_FALSE(f.fs.exists(kTargetRecipe));
  EXPECT_FALSE(f.fs.exists(kDocument));
}

TEST(UpdatePreparation, DeltaRunLeavesThePreparedStageItsRecipeAndDocument) {
  PreparationFixture f;
  // The chain has two links, from the installed aaa111 to ccc333 and on to the target bbb222. A
  // patch is requested under the hash it starts from, so the paths checked at the end are aaa111
  // then ccc333, with no full archive among them.
  f.servePatch("aaa111", "ccc333");
  f.servePatch("ccc333", "bbb222");
  f.fs.addFile(kSelfExtraction + "\\zzz999.tar", "old cache");
  ASSERT_EQ(f.prepare(), "ok");

  EXPECT_FALSE(f.fs.exists(kStage));
  EXPECT_EQ(f.fs.namesIn(kPrepared), std::vector<std::string>{"Notes-canary"});
  EXPECT_NE(f.fs.fileContent(kPrepared + "\\Notes-canary\\Resources\\version.json")->find("bbb222"),
            std::string::npos);
  EXPECT_TRUE(f.fs.exists(kTargetRecipe));
  EXPECT_TRUE(f.fs.exists(kSelfExtraction + "\\aaa111.recipe.json"));
  EXPECT_FALSE(f.fs.exists(kSelfExtraction + "\\zzz999.tar"));
  // The lock file stays on disk after the run. What counts as holding the lock is an open handle,
  // so the leftover file does not block the next run.
  EXPECT_EQ(f.fs.kindOf(kChannelRoot + "\\.hollowmere-prepare.lock"), FileKind::file);

  auto document = nlohmann::json::parse(*f.fs.fileContent(kDocument));
  EXPECT_EQ(document["hash"], "bbb222");
  EXPECT_EQ(document["version"], "1.1.0");
  EXPECT_EQ(document["staging_path"], kPrepared);
  EXPECT_EQ(document["recipe_path"], kTargetRecipe);
  // The document names the full archive even though this run was built from patches.
  EXPECT_EQ(document["artifact_file"], "canary-win-x64-1.1.0.tar.zst");
  EXPECT_EQ(f.requestedPaths(), (std::vector<std::string>{f.patchPath("aaa111"), f.patchPath("ccc333")}));
}

TEST(UpdatePreparation, FallsBackToTheFullArchiveWhenTheChainFails) {
  PreparationFixture f;
  f.serveFullArchive();
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_EQ(f.requestedPaths(), (std::vector<std::string>{f.patchPath("aaa111"), kFullArchivePath}));
  EXPECT_FALSE(f.fs.exists(kStage));
  EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\bin\\launcher.exe"));
  EXPECT_TRUE(f.fs.exists(kTargetRecipe));
  EXPECT_TRUE(f.fs.exists(kDocument));
}

TEST(UpdatePreparation, FullArchiveFailuresAreTheRunsResultAndLeaveNothingStaged) {
  struct Case {
    const char* name;
    void (*arrange)(PreparationFixture&);
    std::string expected;
  };
  // No case serves a patch, so the chain fails first and the error of the full archive becomes the
  // result of the run.
  const std::vector<Case> cases = {
      {"neither patch nor archive on the server", [](PreparationFixture&) {}, "UpdateArtifactNotFound"},
      {"archive shorter than tar_size (the tar reader wants the rest)",
       [](PreparationFixture& f) {
         f.serveFullArchive();
         // The digest given is the true one, so only the size is wrong. The 512 bytes that never
         // arrive surface as TruncatedTar during reading, not as a size mismatch afterwards.
         f.request["tar_size"] = f.tar("1.1.0", "bbb222").size() + 512;
         f.request["tar_sha256"] = *sha256Hex(f.tar("1.1.0", "bbb222"));
       },
       "TruncatedTar"},
      {"archive of other bytes than tar_sha256",
       [](PreparationFixture& f) {
         f.serveFullArchive();
         f.request["tar_size"] = f.tar("1.1.0", "bbb222").size();
         f.request["tar_sha256"] = std::string(64, '0');
       },
       "ArchiveHashMismatch"},
      {"body that is not Zstandard",
       [](PreparationFixture& f) {
         f.server.respond(kFullArchivePath, CannedResponse{.body = std::string(4096, 'x')});
       },
       "MalformedZstdStream"},
      {"archive of another build",
       [](PreparationFixture& f) { f.serveFullArchive(f.tar("1.0.ccc333", "ccc333")); },
       "InvalidUpdateIdentity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    c.arrange(f);
    EXPECT_EQ(f.prepare(), c.expected);
    expectNothingStaged(f);
    EXPECT_TRUE(f.fs.exists(kAppDir + "\\main.js")) << "the installed version is untouched";
  }
}

TEST(UpdatePreparation, SecondPreparationIsRefusedWhileTheLockIsHeld) {
  PreparationFixture f;
  f.serveFullArchive();
  auto root = openDirectoryOwned(f.fs, FileHandle{}, kChannelRoot);
  ASSERT_TRUE(root);
  auto held = acquirePrepareLock(f.fs, root->get());
  ASSERT_TRUE(held);
  f.fs.addFile(kRequestPath, f.request.dump());
  EXPECT_EQ(outcomeOf(prepareUpdate(f.fs, f.environment, kRequestPath)), "UpdatePreparationBusy");
  EXPECT_TRUE(f.requestedPaths().empty());
  expectNothingStaged(f);
  held->reset();
  root->reset();
  EXPECT_EQ(f.prepare(), "ok") << "the lock is free again once its holder closed it";
}

TEST(UpdatePreparation, LockNameTakenByAFolderIsInvalid) {
  PreparationFixture f;
  // A folder cannot serve as the lock file, so this gets its own error, apart from
  // UpdatePreparationBusy, which goes away once the holder closes the lock.
  f.fs.addDirectory(kChannelRoot + "\\.hollowmere-prepare.lock");
  EXPECT_EQ(f.prepare(), "InvalidUpdateLock");
  EXPECT_TRUE(f.requestedPaths().empty());
}

TEST(UpdatePreparation, RemovesStagesOfInterruptedRunsOnly) {
  // A leftover stage is recognised by 32 lower-case hexadecimal digits after the prefix.
  // interruptedA has contents and interruptedB is empty, so both kinds of removal are covered;
  // upperCase has the right length, but its one capital at the end is enough for it to be kept.
  const std::string interruptedA = kChannelRoot + "\\app.prepare-" + std::string(32, 'a');
  const std::string interruptedB = kChannelRoot + "\\app.prepare-0123456789abcdef0123456789abcdee";
  const std::string upperCase = kChannelRoot + "\\app.prepare-" + std::string(31, 'b') + "B";
  {
    PreparationFixture f;
    f.serveFullArchive();
    f.fs.addFile(interruptedA + "\\Notes-canary\\main.js", "half");
    f.fs.addDirectory(interruptedB);
    f.fs.addDirectory(kStage);  // this transaction's own stage from a run that died
    f.fs.addDirectory(upperCase);
    EXPECT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.fs.exists(interruptedA));
    EXPECT_FALSE(f.fs.exists(interruptedB));
    EXPECT_FALSE(f.fs.exists(kStage));
    EXPECT_TRUE(f.fs.exists(upperCase));
  }
  {
    PreparationFixture f;
    f.serveFullArchive();
    // A file under a stage's name ends the run before any download and is left in place, since a
    // run creates only folders under such names.
    f.fs.addFile(interruptedA, "a file, not a stage");
    EXPECT_EQ(f.prepare(), "InvalidInterruptedUpdateStage");
    EXPECT_TRUE(f.fs.exists(interruptedA));
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

TEST(UpdatePreparation, RemovesPartialDownloadsOfInterruptedRunsOnly) {
  const std::string self = kSelfExtraction + "\\";
  // Index 63 is removed and the "-64.partial" name below is kept, so the two together pin the
  // upper limit of the cleanup.
  const std::string other = self + ".patch-" + std::string(32, 'a') + "-63.partial";
  // This transaction's own, from a run that died: it no longer sends the chain to the full
  // archive.
  const std::string own = self + ".patch-" + std::string(kTransaction) + "-0.partial";
  const std::vector<std::string> kept = {
      self + ".patch-" + std::string(31, 'a') + "A-0.partial",  // not a transaction id
      self + ".patch-" + std::string(32, 'a') + "-64.partial",  // beyond the chain
      self + ".patch-" + std::string(32, 'a') + "-01.partial",  // not as the chain writes it
      self + ".patch-" + std::string(32, 'a') + "-0.partial.bak",
  };
  const std::string folder = self + ".patch-" + std::string(32, 'b') + "-0.partial";
  {
    PreparationFixture f;
    f.servePatch("aaa111", "bbb222");
    for (const std::string& name : kept) f.fs.addFile(name, "x");
    f.fs.addFile(other, "half a patch");
    f.fs.addFile(own, "half a patch");
    // Unlike a file under a stage's name, a folder under a partial download's name does not end
    // the run; it is simply left there.
    f.fs.addDirectory(folder);
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_EQ(f.requestedPaths(), std::vector<std::string>{f.patchPath("aaa111")});
    EXPECT_FALSE(f.fs.exists(other));
    EXPECT_FALSE(f.fs.exists(own));
    for (const std::string& name : kept) EXPECT_TRUE(f.fs.exists(name)) << name;
    EXPECT_TRUE(f.fs.exists(folder));
  }
  {
    // One that cannot be deleted stays, and the run goes on.
    PreparationFixture f;
    f.servePatch("aaa111", "bbb222");
    f.fs.addFile(other, "half a patch");
    f.fs.injectFailure(FsOp::remove, Error::AccessDenied);
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_TRUE(f.fs.exists(other));
    EXPECT_TRUE(f.fs.exists(kPrepared));
  }
}

// A run cut while it writes a recipe or the prepared-update document leaves the writer's
// temporary file in "self-extraction" (a recipe's size); the next run removes it, and
// nothing else of a name like it.
TEST(UpdatePreparation, RemovesTemporaryFilesOfCutDocumentWrites) {
  PreparationFixture f;
  const std::string self = kSelfExtraction + "\\";
  const std::string cut = self + "0123456789abcdef";
  // A temporary name is exactly 16 lower-case hexadecimal digits. These three miss it by capitals,
  // by having 15 characters and by having 17.
  const std::vector<std::string> kept = {self + "ABCDEF0123456789", self + "0123456789abcde",
                                         self + "0123456789abcdef0"};
  f.fs.addFile(cut, std::string(100000, '{'));
  for (const std::string& name : kept) f.fs.addFile(name, "x");
  f.fs.addDirectory(self + "fedcba9876543210");
  f.serveFullArchive();
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_FALSE(f.fs.exists(cut));
  for (const std::string& name : kept) EXPECT_TRUE(f.fs.exists(name)) << name;
  EXPECT_TRUE(f.fs.exists(self + "fedcba9876543210"));
  EXPECT_TRUE(f.fs.exists(kPrepared));
}

TEST(UpdatePreparation, FailedMoveToThePreparedNameRemovesTheStageAndKeepsTheRecipe) {
  PreparationFixture f;
  f.serveFullArchive();
  // Renames of the run: the base recipe's and the new recipe's atomic replacements, then
  // the move of the stage.
  f.fs.injectFailure(FsOp::rename, Error::PathAlreadyExists, 2);
  EXPECT_EQ(f.prepare(), "PathAlreadyExists");
  EXPECT_FALSE(f.fs.exists(kStage));
  EXPECT_FALSE(f.fs.exists(kPrepared));
  EXPECT_TRUE(f.fs.exists(kTargetRecipe));
  EXPECT_FALSE(f.fs.exists(kDocument));
}

TEST(UpdatePreparation, RequestChecksComeBeforeAnyChange) {
  PreparationFixture f;
  f.serveFullArchive();
  f.request["identifier"] = "com.example.other";
  EXPECT_NE(f.prepare(), "ok");
  // The lock file outlives a run that got as far as locking, so its absence shows that the request
  // was refused before anything was written to the channel root.
  EXPECT_FALSE(f.fs.exists(kChannelRoot + "\\.hollowmere-prepare.lock"));
  EXPECT_TRUE(f.requestedPaths().empty());
}

}  // namespace
}  // namespace hm::test

namespace hm::test {
namespace {

TEST(UpdatePreparation, CancellationEndsTheRunWithoutTheFullArchiveRoute) {
  PreparationFixture f;
  f.servePatch("aaa111", "bbb222");
  f.serveFullArchive();
  f.fs.addFile(prep::kRequestPath, f.request.dump());
  CancellationToken cancel;
  // Canceled before the run starts, with both a patch and the archive on offer, so the result
  // cannot stem from a missing artifact. A failed chain normally leads to the full archive;
  // cancellation must not, or the run would go on downloading after it was told to stop.
  cancel.cancel();
  EXPECT_EQ(outcomeOf(prepareUpdate(f.fs, f.environment, prep::kRequestPath, &cancel)), "Canceled");
  EXPECT_EQ(f.fs.openHandleCount(), 0u);
  EXPECT_TRUE(f.requestedPaths().empty());
  EXPECT_FALSE(f.fs.exists(prep::kStage));
  EXPECT_FALSE(f.fs.exists(prep::kPrepared));
}

}  // namespace
}  // namespace hm::test
