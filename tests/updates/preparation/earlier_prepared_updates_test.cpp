#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;
using Json = nlohmann::ordered_json;

const std::string kDocument = kSelfExtraction + "\\.hollowmere-prepared-update.json";
const std::string kTargetRecipe = kSelfExtraction + "\\bbb222.recipe.json";
const std::string kObsoleteStage = kChannelRoot + "\\app.prepared-ccc333";
const std::string kObsoleteRecipe = kSelfExtraction + "\\ccc333.recipe.json";

std::string documentHash(PreparationFixture& f) {
  auto text = f.fs.fileContent(kDocument);
  if (!text) return "none";
  return nlohmann::json::parse(*text)["hash"];
}

TEST(ReusePreparedStage, VerifiesTheExistingStageAgainInsteadOfDownloading) {
  // No document, a document of schema 1 (only its schema version is looked at), and one of
  // schema 2 for this hash whose digest holds.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("bbb222");
    if (variant == 1) {
      f.fs.addFile(kDocument, Json{{"schema_version", 1}, {"anything", {1, 2}}, {"hash", 7}}.dump());
    } else if (variant == 2) {
      Json document = f.preparedDocument("bbb222", recipe);
      document["artifact_file"] = "from-an-earlier-request.tar.zst";
      f.fs.addFile(kDocument, document.dump());
    }
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_TRUE(f.requestedPaths().empty()) << "nothing is downloaded";
    EXPECT_EQ(documentHash(f), "bbb222");
    auto document = nlohmann::json::parse(*f.fs.fileContent(kDocument));
    EXPECT_EQ(document["artifact_file"], "canary-win-x64-1.1.0.tar.zst") << "the current request's";
    EXPECT_EQ(*f.fs.fileContent(kTargetRecipe), recipe) << "the recipe is not rewritten";
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
    EXPECT_FALSE(f.fs.exists(kStage));
  }
}

TEST(ReusePreparedStage, RefusesAStageOrDocumentThatDoesNotHoldUp) {
  struct Case {
    const char* name;
    void (*arrange)(PreparationFixture&, const std::string& recipe);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one file of the stage modified",
       [](PreparationFixture& f, const std::string&) {
         f.fs.addFile(kPrepared + "\\Notes-canary\\main.js", "console.log('NOTES')\n");
       },
       "FileHashMismatch"},
      {"document's digest of other recipe bytes",
       [](PreparationFixture& f, const std::string& recipe) {
         Json document = f.preparedDocument("bbb222", recipe);
         document["recipe_sha256"] = std::string(64, 'e');
         f.fs.addFile(kDocument, document.dump());
       },
       "PreparedRecipeHashMismatch"},
      {"document's digest malformed",
       [](PreparationFixture& f, const std::string& recipe) {
         Json document = f.preparedDocument("bbb222", recipe);
         document["recipe_sha256"] = std::string(64, 'E');
         f.fs.addFile(kDocument, document.dump());
       },
       "InvalidPreparedUpdate"},
      {"document that is not JSON",
       [](PreparationFixture& f, const std::string&) { f.fs.addFile(kDocument, "{\"schema_version\":"); },
       "UnexpectedEndOfInput"},
      {"document without a schema version",
       [](PreparationFixture& f, const std::string&) { f.fs.addFile(kDocument, "{\"hash\":\"bbb222\"}"); },
       "MissingField"},
      {"document with two schema versions",
       [](PreparationFixture& f, const std::string&) {
         f.fs.addFile(kDocument, "{\"schema_version\":1,\"schema_version\":1}");
       },
       "DuplicateField"},
      {"stage of another version under the requested name",
       [](PreparationFixture& f, const std::string&) { f.request["version"] = "1.1.1"; },
       "InvalidUpdateIdentity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("bbb222");
    f.serveFullArchive();
    c.arrange(f, recipe);
    const auto documentBefore = f.fs.fileContent(kDocument);
    EXPECT_EQ(f.prepare(), c.expected);
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js")) << "the stage stays";
    EXPECT_EQ(f.fs.fileContent(kDocument), documentBefore);
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

TEST(ReusePreparedStage, AStageWhoseRecipeIsGoneIsPreparedAgain) {
  // With or without a document naming it: a stage that nothing can verify is no stage.
  for (bool withDocument : {false, true}) {
    SCOPED_TRACE(withDocument);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("bbb222");
    if (withDocument) f.fs.addFile(kDocument, f.preparedDocument("bbb222", recipe).dump());
    f.fs.addFile(kPrepared + "\\Notes-canary\\left-over.txt", "from the old stage");
    {
      auto dir = openDirectoryOwned(f.fs, FileHandle{}, kSelfExtraction);
      ASSERT_TRUE(f.fs.remove(dir->get(), "bbb222.recipe.json"));
    }
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.requestedPaths().empty()) << "downloaded afresh";
    EXPECT_FALSE(f.fs.exists(kPrepared + "\\Notes-canary\\left-over.txt"));
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
    EXPECT_TRUE(f.fs.exists(kTargetRecipe));
    EXPECT_EQ(documentHash(f), "bbb222");
  }
}

TEST(ReusePreparedStage, PreparedNameTakenByAFileIsAnOrphan) {
  PreparationFixture f;
  f.fs.addFile(kPrepared, "not a stage");
  f.serveFullArchive();
  EXPECT_EQ(f.prepare(), "InvalidOrphanedUpdateStage");
  EXPECT_TRUE(f.requestedPaths().empty());
}

TEST(ReusePreparedStage, ACacheThatCannotBePrunedDoesNotFailTheRun) {
  PreparationFixture f;
  f.layOutPreparedStage("bbb222");
  const std::string obsoleteTar = kSelfExtraction + "\\zzz999.tar";
  f.fs.addFile(obsoleteTar, "tar");
  f.fs.failAlways(FsOp::remove, Error::AccessDenied);
  EXPECT_EQ(f.prepare(), "ok");
  EXPECT_EQ(documentHash(f), "bbb222");
  EXPECT_TRUE(f.fs.exists(obsoleteTar));
  EXPECT_GT(f.fs.callCount(FsOp::remove), 0u) << "the pruning was tried";
  EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
}

TEST(DiscardObsoletePreparedUpdate, RemovesAConsistentObsoleteUpdateThenPrepares) {
  for (bool otherCase : {false, true}) {
    SCOPED_TRACE(otherCase);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("ccc333");
    Json document = f.preparedDocument("ccc333", recipe);
    if (otherCase) {
      std::string path = document["staging_path"];
      for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      document["staging_path"] = path;
    }
    f.fs.addFile(kDocument, document.dump());
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.fs.exists(kObsoleteStage));
    EXPECT_FALSE(f.fs.exists(kObsoleteRecipe));
    EXPECT_EQ(documentHash(f), "bbb222");
    EXPECT_TRUE(f.fs.exists(kPrepared));
  }
}

TEST(DiscardObsoletePreparedUpdate, WhatIsLeftOfAnUpdateMissingItsStageOrRecipeIsDiscarded) {
  // A failed application removes the stage; a user may delete either by hand. The update
  // can never be applied, so it must not stop every later preparation.
  for (const char* missing : {"stage", "recipe", "both"}) {
    SCOPED_TRACE(missing);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("ccc333");
    f.fs.addFile(kDocument, f.preparedDocument("ccc333", recipe).dump());
    if (std::string_view(missing) != "recipe") {
      auto dir = openDirectoryOwned(f.fs, FileHandle{}, kChannelRoot);
      ASSERT_TRUE(removeTree(f.fs, dir->get(), "app.prepared-ccc333"));
    }
    if (std::string_view(missing) != "stage") {
      auto dir = openDirectoryOwned(f.fs, FileHandle{}, kSelfExtraction);
      ASSERT_TRUE(f.fs.remove(dir->get(), "ccc333.recipe.json"));
    }
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.fs.exists(kObsoleteStage));
    EXPECT_FALSE(f.fs.exists(kObsoleteRecipe));
    EXPECT_EQ(documentHash(f), "bbb222");
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
  }
}

TEST(DiscardObsoletePreparedUpdate, StagesNoDocumentDescribesAreRemoved) {
  PreparationFixture f;
  f.layOutPreparedStage("ccc333");
  const std::string installedRecipe = f.layOutPreparedStage("aaa111");
  // The document names the installed version: its stage is described and stays.
  f.fs.addFile(kDocument, f.preparedDocument("aaa111", installedRecipe).dump());
  f.fs.addFile(kChannelRoot + "\\app.prepared-Upper\\x", "not a stage name");
  f.serveFullArchive();
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_FALSE(f.fs.exists(kObsoleteStage));
  EXPECT_TRUE(f.fs.exists(kChannelRoot + "\\app.prepared-aaa111"));
  EXPECT_TRUE(f.fs.exists(kChannelRoot + "\\app.prepared-Upper\\x"));
  EXPECT_EQ(documentHash(f), "bbb222");

  // A document that cannot be read as one leaves every stage where it is.
  PreparationFixture unreadable;
  unreadable.layOutPreparedStage("ccc333");
  unreadable.fs.addFile(kDocument, "not json");
  unreadable.serveFullArchive();
  ASSERT_EQ(unreadable.prepare(), "ok");
  EXPECT_TRUE(unreadable.fs.exists(kObsoleteStage));
}

TEST(DiscardObsoletePreparedUpdate, AnOrphanThatCannotBeDeletedWaitsUnlessItBlocksTheRun) {
  // Another version's stage only waits for a later run.
  PreparationFixture f;
  f.layOutPreparedStage("ccc333");
  f.serveFullArchive();
  f.fs.injectFailure(FsOp::remove, Error::AccessDenied);
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_TRUE(f.fs.exists(kObsoleteStage));
  EXPECT_EQ(documentHash(f), "bbb222");

  // The requested version's stage, with no recipe to verify it, stands where this run's
  // stage must go.
  PreparationFixture blocked;
  blocked.layOutPreparedStage("bbb222");
  {
    auto dir = openDirectoryOwned(blocked.fs, FileHandle{}, kSelfExtraction);
    ASSERT_TRUE(blocked.fs.remove(dir->get(), "bbb222.recipe.json"));
  }
  blocked.serveFullArchive();
  blocked.fs.injectFailure(FsOp::remove, Error::AccessDenied);
  EXPECT_EQ(blocked.prepare(), "AccessDenied");
  EXPECT_TRUE(blocked.requestedPaths().empty());
}

TEST(DiscardObsoletePreparedUpdate, LeavesDocumentsItMayNotJudge) {
  // A document of the installed version, or one that does not parse, is not examined; the
  // run goes on and its own document replaces it.
  for (std::string text : {std::string("not json"), std::string()}) {
    PreparationFixture f;
    if (text.empty()) text = f.preparedDocument("aaa111", "whatever").dump();
    f.fs.addFile(kDocument, text);
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_EQ(documentHash(f), "bbb222");
    EXPECT_TRUE(f.fs.exists(kAppDir + "\\main.js"));
  }
}

TEST(DiscardObsoletePreparedUpdate, DeletesNothingUnlessEverythingBelongsTogether) {
  struct Case {
    const char* name;
    void (*arrange)(PreparationFixture&, Json& document);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another architecture", [](PreparationFixture&, Json& d) { d["arch"] = "arm64"; },
       "InvalidPreparedUpdate"},
      {"a stage elsewhere",
       [](PreparationFixture&, Json& d) { d["staging_path"] = kChannelRoot + "\\app.prepared-ddd444"; },
       "InvalidPreparedUpdate"},
      {"recipe digest of other bytes",
       [](PreparationFixture&, Json& d) { d["recipe_sha256"] = std::string(64, '1'); },
       "PreparedRecipeHashMismatch"},
      {"stage of another version",
       [](PreparationFixture&, Json& d) { d["version"] = "7.7.7"; },
       "InvalidPreparedUpdate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("ccc333");
    Json document = f.preparedDocument("ccc333", recipe);
    c.arrange(f, document);
    f.fs.addFile(kDocument, document.dump());
    f.serveFullArchive();
    const bool stageWasThere = f.fs.exists(kObsoleteStage);
    const bool recipeWasThere = f.fs.exists(kObsoleteRecipe);
    EXPECT_EQ(f.prepare(), c.expected);
    EXPECT_EQ(f.fs.exists(kObsoleteStage), stageWasThere);
    EXPECT_EQ(f.fs.exists(kObsoleteRecipe), recipeWasThere);
    EXPECT_EQ(*f.fs.fileContent(kDocument), document.dump());
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

}  // namespace
}  // namespace hm::test
