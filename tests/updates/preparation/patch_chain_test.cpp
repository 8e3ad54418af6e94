/*
 * Drives the patch chain and the cache pruning against the in-memory file system and canned server
 * of PreparationFixture. Tests arrange files, patches and request fields first, then build a
 * context, run the step, and compare the outcome text, the files left behind and often the paths
 * requested. The arrangement has to come first because direct() parses the request as it stands at
 * that moment.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extractor/foundation/sha256.h"
#include "extractor/updates/preparation/patch_chain.h"
#include "tests/updates/preparation/preparation_fixture.h"
#include "tests/updates/patch_writer.h"

namespace hm::test {
namespace {

using namespace prep;

// Both paths spell out the base hash by hand, so they have to change together with the fixture's
// kBaseHash.
const std::string kBaseRecipe = kSelfExtraction + "\\aaa111.recipe.json";
const std::string kBaseTar = kSelfExtraction + "\\aaa111.tar";

// Unlike keepOnlyCachedTar, this puts no tar in place of the recipe, so the chain has nothing left
// to start from.
void removeBaseRecipe(PreparationFixture& f) {
  auto dir = openDirectoryOwned(f.fs, FileHandle{}, kSelfExtraction);
  ASSERT_TRUE(f.fs.remove(dir->get(), "aaa111.recipe.json"));
}

// Every run, failed or not, must leave no name starting with ".patch-" behind. A test that plants
// such a file itself therefore has to call stageViaPatchChain directly.
std::string runChain(PreparationFixture& f) {
  auto direct = f.direct();
  auto recipe = stageViaPatchChain(direct->context);
  for (const std::string& name : f.fs.namesIn(kSelfExtraction)) {
    EXPECT_FALSE(name.starts_with(".patch-")) << name;
  }
  return outcomeOf(recipe);
}

TEST(PatchChain, WalksThroughIntermediateBuildsAndKeepsTheProvenBaseRecipe) {
  PreparationFixture f;
  // These bytes are not a tar. The chain still succeeds because the recipe is present, and the
  // stale file is gone afterwards.
  f.fs.addFile(kBaseTar, "stale cache of the installed version");
  // Two steps: aaa111 to ccc333, then ccc333 to bbb222. The middle build gets version 1.0.ccc333
  // from versionOf.
  f.servePatch("aaa111", "ccc333");
  f.servePatch("ccc333", "bbb222");
  auto direct = f.direct();
  auto recipe = stageViaPatchChain(direct->context);
  ASSERT_TRUE(recipe) << outcomeOf(recipe);
  EXPECT_EQ(recipe->recipe.root, "Notes-canary");
  // The size belongs to the final tar, not to the ccc333 tar in between.
  EXPECT_EQ(recipe->recipe.archive_size, f.tar("1.1.0", "bbb222").size());
  EXPECT_TRUE(direct->context.stage_created);
  EXPECT_NE(f.fs.fileContent(kStage + "\\Notes-canary\\Resources\\version.json")->find("bbb222"),
            std::string::npos);
  // The single entry is the Notes-canary folder, so nothing of the intermediate build is left in
  // the stage.
  EXPECT_EQ(f.fs.namesIn(kStage).size(), 1u);
  EXPECT_TRUE(f.fs.exists(kBaseRecipe));
  EXPECT_FALSE(f.fs.exists(kBaseTar));
  EXPECT_EQ(f.requestedPaths(), (std::vector<std::string>{f.patchPath("aaa111"), f.patchPath("ccc333")}));
  for (const std::string& name : f.fs.namesIn(kSelfExtraction)) EXPECT_FALSE(name.starts_with(".patch-"));
  // requestedPaths() cuts the query off, so the cache parameter has to be checked on the recorded
  // request itself.
  EXPECT_TRUE(f.server.requests().front().target.ends_with("?cache=" + std::string(kTransaction)));
}

TEST(PatchChain, RecordsTheBaseRecipeFromTheCachedTarButStillChecksTheInstalledTree) {
  {
    PreparationFixture f;
    f.keepOnlyCachedTar();
    f.servePatch("aaa111", "bbb222");
    EXPECT_EQ(runChain(f), "ok");
    EXPECT_TRUE(f.fs.exists(kBaseRecipe));
    EXPECT_FALSE(f.fs.exists(kBaseTar));
  }
  {
    PreparationFixture f;
    f.keepOnlyCachedTar();
    f.servePatch("aaa111", "bbb222");
    // The equal length means a size comparison cannot notice the change; only the hash can.
    f.fs.addFile(kAppDir + "\\main.js", "console.log('NOTES')\n");  // same length, other bytes
    EXPECT_EQ(runChain(f), "FileHashMismatch");
    EXPECT_TRUE(f.fs.exists(kBaseTar)) << "nothing proven, nothing dropped";
    EXPECT_FALSE(f.fs.exists(kBaseRecipe));
    // The installed tree is checked before the first download, so a damaged one costs no request.
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

// Each case gets a fresh fixture and goes through runChain, so the cleanup of partial files is
// checked for every error as well.
TEST(PatchChain, FailsWithTheNamedErrors) {
  struct Case {
    const char* name;
    std::function<void(PreparationFixture&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no recipe and no cached tar", [](PreparationFixture& f) { removeBaseRecipe(f); }, "FileNotFound"},
      {"cached tar is a folder",
       [](PreparationFixture& f) { removeBaseRecipe(f); f.fs.addDirectory(kBaseTar); },
       "NotRegularFile"},
      {"no patch on the server", [](PreparationFixture&) {}, "UpdateArtifactNotFound"},
      {"A to C to A",
       [](PreparationFixture& f) { f.servePatch("aaa111", "ccc333"); f.servePatch("ccc333", "aaa111"); },
       "UpdatePatchCycle"},
      {"A to A", [](PreparationFixture& f) { f.servePatch("aaa111", "aaa111"); }, "UpdatePatchCycle"},
      {"patch that is not a patch",
       [](PreparationFixture& f) { f.servePatchBytes("aaa111", "TRDIFF10 but nothing else"); },
       "CorruptPatch"},
      {"records going on past the new tar",
       [](PreparationFixture& f) {
         // The first record takes the whole target from the extra section, which already reaches
         // the declared new size. The second then asks for 512 bytes more, so the patch must fail
         // although the wanted tar is complete by then.
         const std::string target = f.tar("1.1.0", "bbb222");
         f.servePatchBytes("aaa111",
                           recordPatch({{0, static_cast<std::int64_t>(target.size()), 0}, {0, 512, 0}}, "",
                                       target + std::string(512, '\0'),
                                       static_cast<std::int64_t>(target.size())));
       },
       "CorruptPatch"},
      {"target hash with another version",
       [](PreparationFixture& f) {
         // The hash inside version.json is the requested bbb222, but the version is 9.9.9 where
         // the request says 1.1.0. Both have to match.
         f.servePatchBytes("aaa111", diffPatch(f.tar("1.0.0", "aaa111"), f.tar("9.9.9", "bbb222")));
       },
       "InvalidUpdateIdentity"},
      {"tar_size of another length",
       [](PreparationFixture& f) {
         const std::string target = f.tar("1.1.0", "bbb222");
         f.servePatch("aaa111", "bbb222");
         // The hash is right and just the size is off by 512, so the error can only come from the
         // size.
         f.request["tar_size"] = target.size() + 512;
         f.request["tar_sha256"] = *sha256Hex(target);
       },
       "ArchiveSizeMismatch"},
      {"tar_sha256 of other bytes",
       [](PreparationFixture& f) {
         // The reverse of the case above: the size is right, so the hash comparison is reached and
         // has to fail.
         f.servePatch("aaa111", "bbb222");
         f.request["tar_size"] = f.tar("1.1.0", "bbb222").size();
         f.request["tar_sha256"] = std::string(64, 'a');
       },
       "ArchiveHashMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    // This must run before runChain, because some cases change f.request, which is turned into
    // text and parsed there.
    c.arrange(f);
    EXPECT_EQ(runChain(f), c.expected);
  }
}

TEST(PatchChain, LeftoverPartialOfThisTransactionIsNotTouched) {
  PreparationFixture f;
  f.servePatch("aaa111", "bbb222");
  // The name is made of the transaction id and step number 0, which is the partial file the first
  // step wants to create. The chain must refuse to overwrite it and must find that out before it
  // asks the server for anything.
  const std::string leftover = kSelfExtraction + "\\.patch-" + std::string(kTransaction) + "-0.partial";
  f.fs.addFile(leftover, "old");
  auto direct = f.direct();
  EXPECT_EQ(outcomeOf(stageViaPatchChain(direct->context)), "PathAlreadyExists");
  EXPECT_EQ(f.fs.fileContent(leftover), "old");
  EXPECT_TRUE(f.requestedPaths().empty());
}

// The loop serves patches - 1 steps and the line after it the last one. For 64 that is s1 to s63
// and then bbb222.
TEST(PatchChain, SixtyFourPatchesAreTheLimit) {
  auto hashOf = [](unsigned i) { return "s" + std::to_string(i); };
  for (unsigned patches : {64u, 65u}) {
    SCOPED_TRACE(patches);
    PreparationFixture f;
    std::string from = "aaa111";
    for (unsigned i = 1; i < patches; ++i) {
      f.servePatch(from, hashOf(i));
      from = hashOf(i);
    }
    f.servePatch(from, "bbb222");
    EXPECT_EQ(runChain(f), patches == 64 ? "ok" : "UpdatePatchChainTooLong");
    // The count is 64 in both rounds: the longer chain is given up before its 65th patch is
    // requested.
    EXPECT_EQ(f.requestedPaths().size(), 64u);
  }
}

// The deleted names have a stem of 1 to 13 lowercase letters or digits; abcdefghijklm has 13,
// while abcdefghijklmn with 14 stays. Also kept are the installed version's aaa111.tar, stems with
// an uppercase letter, hyphen or underscore, an empty stem, another ending, and a folder or
// symlink whose name would otherwise match.
TEST(ArchiveCache, PruningDeletesOnlyOtherVersionsCachedTars) {
  PreparationFixture f;
  const std::vector<std::string> deleted = {"zzz999.tar", "abcdefghijklm.tar", "0.tar", "ccc333.tar"};
  const std::vector<std::string> kept = {"aaa111.tar", "abcdefghijklmn.tar", "Abc.tar", "a-b.tar",
                                         "a_b.tar", "fff666.tar.bak", ".tar", "ddd444.tar", "eee555.tar"};
  for (const std::string& name : deleted) f.fs.addFile(kSelfExtraction + "\\" + name, "tar");
  for (const std::string& name : kept) {
    if (name == "ddd444.tar") f.fs.addDirectory(kSelfExtraction + "\\" + name);
    else if (name == "eee555.tar") f.fs.addSymlink(kSelfExtraction + "\\" + name, "zzz", false);
    else f.fs.addFile(kSelfExtraction + "\\" + name, "tar");
  }
  auto direct = f.direct();
  EXPECT_EQ(outcomeOf(pruneArchiveCache(direct->context)), "ok");
  for (const std::string& name : deleted) EXPECT_FALSE(f.fs.exists(kSelfExtraction + "\\" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(f.fs.exists(kSelfExtraction + "\\" + name)) << name;
  EXPECT_TRUE(f.fs.exists(kBaseRecipe));
}

}  // namespace
}  // namespace hm::test
