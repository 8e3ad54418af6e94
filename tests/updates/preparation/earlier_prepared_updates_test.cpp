#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/foundation/sha256.h"

#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;
using Json = nlohmann::ordered_json;

const std::string kDocument = kSelfExtraction + "\\.hollowmere-prepared-update.json";
const std::string kTargetRecipe = kSelfExtraction + "\\bbb222.recipe.json";
const std::string kObsoleteStage = kChannelRoot + "\\app.prepared-ccc333";
const std::string kObsoleteRecipe = kSelfExtraction + "\\ccc333.recipe.json";

void removeEntry(MemoryFileSystem& fs, const std::string& folder, std::string_view name) {
  auto dir = openDirectoryOwned(fs, FileHandle{}, folder);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(removeTree(fs, dir->get(), name));
}

// One way an earlier prepared update is changed before the run, in a table of cases.
struct Arrangement {
  const char* name;
  void (*arrange)(PreparationFixture&, Json& document);
};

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

TEST(ReusePreparedStage, RefusesADocumentThatIsNotOne) {
  struct Case {
    const char* name;
    const char* document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema_version\":", "UnexpectedEndOfInput"},
      {"without a schema version", "{\"hash\":\"bbb222\"}", "MissingField"},
      {"with two schema versions", "{\"schema_version\":1,\"schema_version\":1}", "DuplicateField"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    f.layOutPreparedStage("bbb222");
    f.serveFullArchive();
    f.fs.addFile(kDocument, c.document);
    EXPECT_EQ(f.prepare(), c.expected);
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js")) << "the stage stays";
    EXPECT_EQ(f.fs.fileContent(kDocument), c.document);
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

// A stage of the requested version that fails its verification would fail it on every
// run: it is discarded, with what describes it, and the version is prepared afresh.
TEST(ReusePreparedStage, AStageThatDoesNotHoldUpIsDiscardedAndPreparedAfresh) {
  const std::vector<Arrangement> cases = {
      {"one file missing (a removal cut short)",
       [](PreparationFixture& f, Json&) { removeEntry(f.fs, kPrepared + "\\Notes-canary", "main.js"); }},
      {"one file modified",
       [](PreparationFixture& f, Json&) {
         f.fs.addFile(kPrepared + "\\Notes-canary\\main.js", "console.log('NOTES')\n");
       }},
      {"a second folder beside the bundle",
       [](PreparationFixture& f, Json&) { f.fs.addFile(kPrepared + "\\app.previous\\bin\\x", "old"); }},
      {"the document's digest of other recipe bytes",
       [](PreparationFixture&, Json& d) { d["recipe_sha256"] = std::string(64, 'e'); }},
      {"the document's digest malformed",
       [](PreparationFixture&, Json& d) { d["recipe_sha256"] = std::string(64, 'E'); }},
  };
  for (const Arrangement& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    Json document = f.preparedDocument("bbb222", f.layOutPreparedStage("bbb222", "from an earlier run\n"));
    c.arrange(f, document);
    f.fs.addFile(kDocument, document.dump());
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.requestedPaths().empty()) << "downloaded afresh";
    EXPECT_EQ(f.fs.namesIn(kPrepared), std::vector<std::string>{"Notes-canary"});
    EXPECT_EQ(f.fs.fileContent(kPrepared + "\\Notes-canary\\main.js"), "console.log('notes')\n");
    auto written = nlohmann::json::parse(*f.fs.fileContent(kDocument));
    EXPECT_EQ(written["recipe_sha256"], *sha256Hex(*f.fs.fileContent(kTargetRecipe)));
  }

  // A stage of another version under the requested name goes the same way; the download
  // then tells whether the requested build is what the service has.
  PreparationFixture other;
  other.layOutPreparedStage("bbb222");
  other.request["version"] = "1.1.1";
  other.serveFullArchive();
  EXPECT_EQ(other.prepare(), "InvalidUpdateIdentity");
  EXPECT_FALSE(other.requestedPaths().empty());
  EXPECT_FALSE(other.fs.exists(kPrepared));
  EXPECT_TRUE(other.fs.exists(kAppDir + "\\main.js"));
}

// What describes the stage goes before it: wherever the discard is cut, the next run
// finds either the whole stage or parts that nothing points at, and prepares the version.
TEST(ReusePreparedStage, ADiscardCutAtAnyRemovalLeavesWhatTheNextRunTakesUp) {
  for (int cut = 0; cut < 4; ++cut) {
    SCOPED_TRACE(cut);
    PreparationFixture f;
    const std::string recipe = f.layOutPreparedStage("bbb222");
    f.fs.addFile(kDocument, f.preparedDocument("bbb222", recipe).dump());
    removeEntry(f.fs, kPrepared + "\\Notes-canary", "main.js");
    f.serveFullArchive();
    f.fs.injectFailure(FsOp::remove, Error::AccessDenied, cut);
    EXPECT_EQ(f.prepare(), "AccessDenied");
    const bool documentThere = f.fs.exists(kDocument);
    const bool recipeThere = f.fs.exists(kTargetRecipe);
    EXPECT_EQ(documentThere, cut == 0);
    EXPECT_EQ(recipeThere, cut <= 1);
    EXPECT_TRUE(f.fs.exists(kPrepared)) << "the stage goes last";
    if (documentThere) EXPECT_TRUE(recipeThere);

    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_EQ(f.fs.fileContent(kPrepared + "\\Notes-canary\\main.js"), "console.log('notes')\n");
    EXPECT_EQ(documentHash(f), "bbb222");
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

TEST(DiscardObsoletePreparedUpdate, StagesAndRecipesNothingWillTakeUpAreRemoved) {
  // A stage and recipe of another version that no document describes any more; a stage the
  // document describes that is the installed version's (its build is "app" by now), and
  // a name that is no stage's.
  PreparationFixture f;
  f.layOutPreparedStage("ccc333");
  const std::string installedRecipe = f.layOutPreparedStage("aaa111");
  f.fs.addFile(kDocument, f.preparedDocument("aaa111", installedRecipe).dump());
  f.fs.addFile(kChannelRoot + "\\app.prepared-Upper\\x", "not a stage name");
  f.fs.addFile(kSelfExtraction + "\\Upper.recipe.json", "not a recipe name");
  f.serveFullArchive();
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_FALSE(f.fs.exists(kObsoleteStage));
  EXPECT_FALSE(f.fs.exists(kObsoleteRecipe));
  EXPECT_FALSE(f.fs.exists(kChannelRoot + "\\app.prepared-aaa111"));
  EXPECT_EQ(f.fs.fileContent(kSelfExtraction + "\\aaa111.recipe.json"), installedRecipe)
      << "the installed version's recipe stays";
  EXPECT_TRUE(f.fs.exists(kChannelRoot + "\\app.prepared-Upper\\x"));
  EXPECT_TRUE(f.fs.exists(kSelfExtraction + "\\Upper.recipe.json"));
  EXPECT_EQ(documentHash(f), "bbb222");

  // A document that cannot be read as one leaves every stage and recipe where it is.
  PreparationFixture unreadable;
  unreadable.layOutPreparedStage("ccc333");
  unreadable.fs.addFile(kDocument, "not json");
  unreadable.serveFullArchive();
  ASSERT_EQ(unreadable.prepare(), "ok");
  EXPECT_TRUE(unreadable.fs.exists(kObsoleteStage));
  EXPECT_TRUE(unreadable.fs.exists(kObsoleteRecipe));
}

// What a cut leaves once the new build has moved out of its prepared stage into "app": the
// empty stage, still described by its document. An empty stage holds no build, whatever
// describes it.
TEST(DiscardObsoletePreparedUpdate, EmptyPreparedStagesAreRemoved) {
  PreparationFixture f;
  const std::string installedRecipe = *f.fs.fileContent(kSelfExtraction + "\\aaa111.recipe.json");
  f.fs.addFile(kDocument, f.preparedDocument("aaa111", installedRecipe).dump());
  f.fs.addDirectory(kChannelRoot + "\\app.prepared-aaa111");
  // The requested version's, with its recipe, and one no document describes.
  f.fs.addDirectory(kPrepared);
  f.fs.addFile(kTargetRecipe, "{}");
  f.fs.addDirectory(kObsoleteStage);
  f.serveFullArchive();
  ASSERT_EQ(f.prepare(), "ok");
  EXPECT_FALSE(f.fs.exists(kChannelRoot + "\\app.prepared-aaa111"));
  EXPECT_FALSE(f.fs.exists(kObsoleteStage));
  EXPECT_FALSE(f.requestedPaths().empty()) << "the requested version is prepared afresh";
  EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
  EXPECT_EQ(f.fs.fileContent(kSelfExtraction + "\\aaa111.recipe.json"), installedRecipe);
  EXPECT_EQ(documentHash(f), "bbb222");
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

// The document goes with the installed version's stage it describes; when its deletion
// fails, the reuse that follows still judges it as it was found. One without a schema
// version, which the first look of the reuse refuses, shows which of the two happened.
TEST(DiscardObsoletePreparedUpdate, ADocumentThatCouldNotGoIsStillJudged) {
  for (bool deletable : {true, false}) {
    SCOPED_TRACE(deletable);
    PreparationFixture f;
    Json document = f.preparedDocument("aaa111", f.layOutPreparedStage("aaa111"));
    document.erase("schema_version");
    f.fs.addFile(kDocument, document.dump());
    f.layOutPreparedStage("bbb222");
    // The first deletion of the run is the document's.
    if (!deletable) f.fs.injectFailure(FsOp::remove, Error::AccessDenied);
    EXPECT_EQ(f.prepare(), deletable ? "ok" : "MissingField");
    EXPECT_EQ(f.fs.exists(kChannelRoot + "\\app.prepared-aaa111"), !deletable) << "it goes after its document";
    EXPECT_EQ(documentHash(f), deletable ? "bbb222" : "aaa111");
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
    EXPECT_TRUE(f.requestedPaths().empty());
  }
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

TEST(DiscardObsoletePreparedUpdate, DeletesNothingUnlessTheDocumentIsThisInstallsOwn) {
  struct Case {
    const char* name;
    void (*arrange)(Json& document);
  };
  const std::vector<Case> cases = {
      {"another architecture", [](Json& d) { d["arch"] = "arm64"; }},
      {"a stage elsewhere", [](Json& d) { d["staging_path"] = kChannelRoot + "\\app.prepared-ddd444"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    Json document = f.preparedDocument("ccc333", f.layOutPreparedStage("ccc333"));
    c.arrange(document);
    f.fs.addFile(kDocument, document.dump());
    f.serveFullArchive();
    EXPECT_EQ(f.prepare(), "InvalidPreparedUpdate");
    EXPECT_TRUE(f.fs.exists(kObsoleteStage + "\\Notes-canary\\main.js"));
    EXPECT_TRUE(f.fs.exists(kObsoleteRecipe));
    EXPECT_EQ(*f.fs.fileContent(kDocument), document.dump());
    EXPECT_TRUE(f.requestedPaths().empty());
  }
}

// An obsolete update whose parts do not hold together can never be applied either: it goes
// all the same, instead of failing every later preparation. A failed application removes
// the stage; a user may delete either part by hand; a removal cut short leaves a stage with
// files missing.
TEST(DiscardObsoletePreparedUpdate, AnUpdateThatDoesNotHoldUpGoesAllTheSame) {
  const std::vector<Arrangement> cases = {
      {"the stage gone",
       [](PreparationFixture& f, Json&) { removeEntry(f.fs, kChannelRoot, "app.prepared-ccc333"); }},
      {"the recipe gone",
       [](PreparationFixture& f, Json&) { removeEntry(f.fs, kSelfExtraction, "ccc333.recipe.json"); }},
      {"both gone",
       [](PreparationFixture& f, Json&) {
         removeEntry(f.fs, kChannelRoot, "app.prepared-ccc333");
         removeEntry(f.fs, kSelfExtraction, "ccc333.recipe.json");
       }},
      {"one file of the stage missing (a removal cut short)",
       [](PreparationFixture& f, Json&) { removeEntry(f.fs, kObsoleteStage + "\\Notes-canary", "main.js"); }},
      {"one file of the stage modified",
       [](PreparationFixture& f, Json&) { f.fs.addFile(kObsoleteStage + "\\Notes-canary\\main.js", "x"); }},
      {"the recipe digest of other bytes",
       [](PreparationFixture&, Json& d) { d["recipe_sha256"] = std::string(64, '1'); }},
      {"a stage of another version", [](PreparationFixture&, Json& d) { d["version"] = "7.7.7"; }},
  };
  for (const Arrangement& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture f;
    Json document = f.preparedDocument("ccc333", f.layOutPreparedStage("ccc333"));
    c.arrange(f, document);
    f.fs.addFile(kDocument, document.dump());
    f.serveFullArchive();
    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.fs.exists(kObsoleteStage));
    EXPECT_FALSE(f.fs.exists(kObsoleteRecipe));
    EXPECT_EQ(documentHash(f), "bbb222");
    EXPECT_TRUE(f.fs.exists(kPrepared + "\\Notes-canary\\main.js"));
  }
}

TEST(DiscardObsoletePreparedUpdate, ADiscardCutAtAnyRemovalLeavesWhatTheNextRunTakesUp) {
  for (int cut = 0; cut < 4; ++cut) {
    SCOPED_TRACE(cut);
    PreparationFixture f;
    f.fs.addFile(kDocument, f.preparedDocument("ccc333", f.layOutPreparedStage("ccc333")).dump());
    f.serveFullArchive();
    f.fs.injectFailure(FsOp::remove, Error::AccessDenied, cut);
    EXPECT_EQ(f.prepare(), "AccessDenied");
    EXPECT_EQ(f.fs.exists(kDocument), cut == 0);
    EXPECT_EQ(f.fs.exists(kObsoleteRecipe), cut <= 1);
    EXPECT_TRUE(f.fs.exists(kObsoleteStage)) << "the stage goes last";

    ASSERT_EQ(f.prepare(), "ok");
    EXPECT_FALSE(f.fs.exists(kObsoleteStage));
    EXPECT_FALSE(f.fs.exists(kObsoleteRecipe));
    EXPECT_EQ(documentHash(f), "bbb222");
  }
}

}  // namespace
}  // namespace hm::test
