// Prepared stages as update application removes them, against the in-memory file system:
// what describes a stage goes before it, and the recovery before a plan is judged clears
// what a cut left (an empty prepared stage, a temporary file of a document write).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor/updates/application/interrupted_update_recovery.h"
#include "extractor/updates/application/prepared_stage_cleanup.h"
#include "extractor/updates/application/update_finish.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

const std::string kRoot = "C:\\Users\\u\\AppData\\Local\\com.example.app\\stable";
const std::string kApp = kRoot + "\\app";
const std::string kSelf = kRoot + "\\self-extraction";
const std::string kDocument = kSelf + "\\.hollowmere-prepared-update.json";
const std::string kStage = kRoot + "\\app.prepared-h2";
const std::string kRecipe = kSelf + "\\h2.recipe.json";

UpdatePlan preparedPlan() {
  UpdatePlan plan;
  plan.schema_version = 2;
  plan.transaction_id = "0123456789abcdef0123456789abcdef";
  plan.identifier = "com.example.app";
  plan.channel = "stable";
  plan.platform = "win";
  plan.arch = "x64";
  plan.version = "2.0.0";
  plan.hash = "h2";
  plan.channel_root = kRoot;
  plan.app_bundle_path = kApp;
  plan.staging_path = kStage;
  plan.recipe_path = kRecipe;
  plan.recipe_sha256 = std::string(64, 'a');
  return plan;
}

// The document preparation wrote for `plan`'s stage.
std::string documentOf(const UpdatePlan& plan) {
  return nlohmann::ordered_json{{"schema_version", 2},
                                {"identifier", plan.identifier},
                                {"channel", plan.channel},
                                {"platform", plan.platform},
                                {"arch", plan.arch},
                                {"version", plan.version},
                                {"hash", plan.hash},
                                {"staging_path", *plan.staging_path},
                                {"recipe_path", *plan.recipe_path},
                                {"recipe_sha256", *plan.recipe_sha256},
                                {"artifact_file", "stable-win-x64-2.0.0.tar.zst"}}
      .dump();
}

struct PreparedInstall {
  test::MemoryFileSystem fs;
  UpdatePlan plan = preparedPlan();
  PreparedInstall() {
    fs.addFile(kApp + "\\bin\\launcher.exe", "MZ");
    fs.addFile(kStage + "\\App\\bin\\launcher.exe", "MZ new");
    fs.addFile(kStage + "\\App\\Resources\\version.json", "{}");
    fs.addFile(kRecipe, "{}");
    fs.addFile(kDocument, documentOf(plan));
  }
};

TEST(PlanPreparedStage, GoesAfterTheDocumentAndTheRecipeThatPointAtIt) {
  // Each removal made to fail in turn: what stays is never pointed at by less than before.
  for (int cut = 0; cut < 3; ++cut) {
    SCOPED_TRACE(cut);
    PreparedInstall in;
    in.fs.injectFailure(test::FsOp::remove, Error::AccessDenied, cut);
    removePlanPreparedStage(in.plan, false, in.fs);
    EXPECT_EQ(in.fs.exists(kDocument), cut == 0);
    EXPECT_EQ(in.fs.exists(kRecipe), cut <= 1);
    EXPECT_TRUE(in.fs.exists(kStage));
    EXPECT_EQ(in.fs.openHandleCount(), 0u);
  }
  PreparedInstall failed;
  removePlanPreparedStage(failed.plan, false, failed.fs);
  EXPECT_EQ(failed.fs.namesIn(kSelf), std::vector<std::string>{});
  EXPECT_FALSE(failed.fs.exists(kStage));

  // After a success the recipe is the installed version's and stays; a document that does
  // not describe this plan stays too.
  PreparedInstall applied;
  UpdatePlan other = applied.plan;
  other.version = "2.0.1";
  applied.fs.addFile(kDocument, documentOf(other));
  removePlanPreparedStage(applied.plan, true, applied.fs);
  EXPECT_TRUE(applied.fs.exists(kDocument));
  EXPECT_TRUE(applied.fs.exists(kRecipe));
  EXPECT_FALSE(applied.fs.exists(kStage));
}

TEST(CommittedUpdateCleanUp, AStaleDocumentGoesBeforeTheStageItDescribes) {
  // A full-archive update applied while another version's prepared stage waited.
  PreparedInstall in;
  UpdatePlan plan = in.plan;
  plan.schema_version = 1;
  plan.hash = "h3";
  plan.staging_path.reset();
  plan.recipe_path.reset();
  plan.recipe_sha256.reset();
  plan.retained_tar_path = kSelf + "\\h3.tar";
  in.fs.addFile(plan.retained_tar_path, "tar");
  // The first removal refused, the document's: the stage it describes stays with it.
  in.fs.injectFailure(test::FsOp::remove, Error::AccessDenied);
  ASSERT_TRUE(cleanStaleCommittedState(plan, in.fs));
  EXPECT_TRUE(in.fs.exists(kDocument));
  EXPECT_TRUE(in.fs.exists(kStage + "\\App\\bin\\launcher.exe"));
  EXPECT_TRUE(in.fs.exists(kStage + "\\App\\Resources\\version.json"));
  ASSERT_TRUE(cleanStaleCommittedState(plan, in.fs));
  EXPECT_FALSE(in.fs.exists(kDocument));
  EXPECT_FALSE(in.fs.exists(kStage));
  EXPECT_EQ(in.fs.namesIn(kSelf), std::vector<std::string>{"h3.tar"});
}

TEST(InterruptedUpdateRecovery, ClearsAnEmptyPreparedStageAndCutDocumentWrites) {
  // What a helper killed right after moving the new build into "app" leaves: the empty
  // prepared stage, still described; and a preparation and an application cut while they
  // wrote a document.
  PreparedInstall in;
  in.fs.addFile(kRoot + "\\app\\Resources\\version.json", "{}");
  ASSERT_TRUE(removeTree(in.fs, FileHandle{}, kStage));
  in.fs.addDirectory(kStage);
  in.fs.addFile(kSelf + "\\0123456789abcdef", "{\"half\":");
  // A result cut while it was written; beside it what the running application writes.
  const std::string result = kRoot + "\\.hollowmere-update-fedcba9876543210fedcba9876543210.result.json";
  in.fs.addFile(result + ".0123456789abcdef", "{\n  \"schema");
  in.fs.addFile(kRoot + "\\0123456789abcdef", "the application's own");
  in.fs.addFile(kRoot + "\\.hollowmere-update-fedcba9876543210fedcba9876543210.json.0123456789abcdef", "its own");
  // Another version's stage that holds a build is no business of the recovery.
  in.fs.addFile(kRoot + "\\app.prepared-h4\\App\\bin\\launcher.exe", "MZ");
  Machine machine{in.fs, {}, {}, {}};
  ASSERT_TRUE(recoverInterruptedUpdate(kApp, "com.example.app", "stable", machine));
  EXPECT_FALSE(in.fs.exists(kStage));
  EXPECT_FALSE(in.fs.exists(kDocument));
  EXPECT_FALSE(in.fs.exists(kSelf + "\\0123456789abcdef"));
  EXPECT_FALSE(in.fs.exists(result + ".0123456789abcdef"));
  EXPECT_TRUE(in.fs.exists(kRoot + "\\0123456789abcdef"));
  EXPECT_TRUE(in.fs.exists(kRoot + "\\.hollowmere-update-fedcba9876543210fedcba9876543210.json.0123456789abcdef"));
  EXPECT_TRUE(in.fs.exists(kRecipe)) << "the recipe of what is now installed stays";
  EXPECT_TRUE(in.fs.exists(kRoot + "\\app.prepared-h4\\App\\bin\\launcher.exe"));
  EXPECT_TRUE(in.fs.exists(kApp + "\\bin\\launcher.exe"));
  EXPECT_EQ(in.fs.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm
