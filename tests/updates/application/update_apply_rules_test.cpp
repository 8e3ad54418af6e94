#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extractor/updates/application/update_application.h"
#include "extractor/updates/application/update_result.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(UpdateResultDocument, IsIndentedWithKeysInFixedOrderAndNoFinalNewline) {
  UpdatePlan plan;
  plan.transaction_id = kId;
  plan.identifier = "com.example.app";
  plan.channel = "stable";
  plan.version = "2.0.0 \"beta\"";
  plan.hash = "abc123";
  auto text = formatUpdateResult(plan, false, UpdatePhase::waiting_for_parent,
                                 "ParentProcessWaitTimedOut");
  ASSERT_TRUE(text) << errorName(text.error());
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"transaction_id\": \"" + kId + "\",\n"
            "  \"success\": false,\n"
            "  \"phase\": \"waiting_for_parent\",\n"
            "  \"message\": \"ParentProcessWaitTimedOut\",\n"
            "  \"identifier\": \"com.example.app\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"version\": \"2.0.0 \\\"beta\\\"\",\n"
            "  \"hash\": \"abc123\"\n"
            "}");
}

TEST(UpdatePhaseTags, FollowTheValuesNotTheRunOrder) {
  EXPECT_EQ(updatePhaseTag(static_cast<UpdatePhase>(1)), "waiting_for_parent");
  EXPECT_EQ(updatePhaseTag(static_cast<UpdatePhase>(2)), "extracting");
  EXPECT_EQ(updatePhaseTag(static_cast<UpdatePhase>(3)), "validating_payload");
  EXPECT_EQ(updatePhaseTag(UpdatePhase::complete), "complete");
}

TEST(UpdatePayloadNames, FailedAndStaleStateAreRecognisedExactly) {
  struct Case {
    std::string name;
    bool failed;  // failed payload state of hash "h1"
    bool stale;   // stale committed state
  };
  const Case cases[] = {
      {"h1.tar", true, true},
      {"h1.recipe.json", true, true},
      {"h1.tar.previous", true, true},
      {"h1.tar." + kId + ".partial", true, true},
      {".h1." + kId + ".tar.zst", true, true},
      {".h1." + kId + ".tar.zst.partial", true, true},
      {"h2.tar", false, true},                          // another build's payload
      {"h1.TAR", false, false},                         // exact case
      {"h1.tar.0123.partial", false, true},             // not a transaction id
      {".h1." + kId + "X.tar.zst", false, true},
      {"h1.tar.zst", false, true},
      {"notes.txt", false, false},
      {".hollowmere-prepared-update.json", false, true},
      {".hollowmere-prepared-update.json.", false, true},
      {".hollowmere-prepared-update.jsonx", false, false},
      {"h1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFailedPayloadName(c.name, "h1"), c.failed) << c.name;
    EXPECT_EQ(isStaleCommittedStateName(c.name), c.stale) << c.name;
  }
  EXPECT_TRUE(isPreparedUpdateStateName(".hollowmere-prepared-update.json"));
  EXPECT_TRUE(isPreparedUpdateStateName(".hollowmere-prepared-update.json.previous"));
  EXPECT_TRUE(isPreparedUpdateStateName(".hollowmere-prepared-update.json.1a2b.partial"));
  EXPECT_FALSE(isPreparedUpdateStateName(".hollowmere-prepared-update.json.old"));
}

TEST(FailedUpdatePayload, OnlyThisBuildsFilesGoAndOnlyAfterTheyWereUnpacked) {
  namespace fs = std::filesystem;
  const fs::path folder = test::makeScratchDir("apply-invalidate") / "self-extraction";
  fs::create_directories(folder / ("h1.tar." + kId + ".partial"));  // a folder: skipped
  UpdatePlan plan;
  plan.schema_version = 1;
  plan.transaction_id = kId;
  plan.hash = "h1";
  plan.retained_tar_path = test::narrow((folder / "h1.tar").wstring());
  const char* doomed[] = {"h1.tar", "h1.recipe.json", "h1.tar.previous"};
  const char* kept[] = {"h2.tar", "notes.txt", ".hollowmere-prepared-update.json"};
  auto lay = [&] {
    for (const char* name : doomed) test::writeFileBytes(folder / name, "x");
    // A prepared-update document that does not describe this plan is not this plan's.
    for (const char* name : kept) test::writeFileBytes(folder / name, "{}");
  };
  lay();
  for (UpdatePhase phase : {UpdatePhase::validating, UpdatePhase::waiting_for_parent,
                            UpdatePhase::swapping, UpdatePhase::integrating,
                            UpdatePhase::launching, UpdatePhase::complete}) {
    ASSERT_TRUE(invalidateFailedUpdatePayload(plan, phase, nativeFileSystem()));
    for (const char* name : doomed) EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  for (UpdatePhase phase : {UpdatePhase::extracting, UpdatePhase::validating_payload}) {
    lay();
    ASSERT_TRUE(invalidateFailedUpdatePayload(plan, phase, nativeFileSystem()));
    for (const char* name : doomed) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / ("h1.tar." + kId + ".partial")));
  }

  // A prepared stage is removed with every failure from "extracting" on, and its payload
  // goes with it; before that the stage is untouched and so is the payload.
  UpdatePlan prepared = plan;
  prepared.schema_version = 2;
  prepared.retained_tar_path.clear();
  prepared.staging_path = test::narrow((folder.parent_path() / "app.prepared-h1").wstring());
  prepared.recipe_path = test::narrow((folder / "h1.recipe.json").wstring());
  prepared.recipe_sha256 = std::string(64, 'a');
  lay();
  ASSERT_TRUE(invalidateFailedUpdatePayload(prepared, UpdatePhase::validating, nativeFileSystem()));
  for (const char* name : doomed) EXPECT_TRUE(fs::exists(folder / name)) << name;
  for (UpdatePhase phase : {UpdatePhase::waiting_for_parent, UpdatePhase::swapping,
                            UpdatePhase::integrating, UpdatePhase::launching}) {
    lay();
    ASSERT_TRUE(invalidateFailedUpdatePayload(prepared, phase, nativeFileSystem()));
    for (const char* name : doomed) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
}

TEST(UpdateHelperPath, NameMustMatchTheTransactionExactly) {
  // Name checks come before any file access, so these paths need not exist.
  struct Case {
    std::string path;
    std::string id;
    Error error;
  };
  const Case cases[] = {
      {"C:\\t\\hollowmere-update-" + kId + ".exe", "0123456789ABCDEF0123456789abcdef",
       Error::InvalidUpdatePlan},
      {"C:\\t\\Hollowmere-update-" + kId + ".exe", kId, Error::InvalidUpdateHelper},
      {"C:\\t\\hollowmere-update-0123456789ABCDEF0123456789abcdef.exe", kId,
       Error::InvalidUpdateHelper},
      {"C:\\t\\hollowmere-update-" + kId + ".EXE", kId, Error::InvalidUpdateHelper},
      {"C:\\t\\extractor.exe", kId, Error::InvalidUpdateHelper},
      {"C:\\t\\missing\\hollowmere-update-" + kId + ".exe", kId, Error::InvalidUpdatePath},
  };
  for (const Case& c : cases) {
    auto verified = verifyUpdateHelperPathFor(c.path, c.id, nativeFileSystem());
    ASSERT_FALSE(verified) << c.path;
    EXPECT_EQ(verified.error(), c.error) << c.path << ": " << errorName(verified.error());
  }
}

// The clean-up after a committed update, against the in-memory file system: a leftover
// that cannot be removed is only warned about and the others still go; the payload and
// anything that is not a regular file stay.
TEST(CommittedUpdateCleanUp, ALeftoverThatCannotBeRemovedDoesNotStopTheOthers) {
  test::MemoryFileSystem fs;
  const std::string folder = "C:\\r\\self-extraction";
  UpdatePlan plan;
  plan.schema_version = 1;
  plan.transaction_id = kId;
  plan.hash = "h2";
  plan.retained_tar_path = folder + "\\h2.tar";
  for (const char* name : {"h2.tar", "h0.tar", "h1.recipe.json", "h1.tar.previous", "notes.txt"}) {
    fs.addFile(folder + "\\" + name, "x");
  }
  fs.addDirectory(folder + "\\h9.tar");
  fs.injectFailure(test::FsOp::remove, Error::FileBusy);
  ASSERT_TRUE(cleanStaleCommittedState(plan, fs));
  int left = 0;
  for (const char* name : {"h0.tar", "h1.recipe.json", "h1.tar.previous"}) {
    left += fs.exists(folder + "\\" + name);
  }
  EXPECT_EQ(left, 1);  // the one whose removal failed
  EXPECT_TRUE(fs.exists(folder + "\\h2.tar"));
  EXPECT_TRUE(fs.exists(folder + "\\notes.txt"));
  EXPECT_TRUE(fs.exists(folder + "\\h9.tar"));
}

TEST(CommittedUpdateCleanUp, ThePreviousVersionGoesOnlyWhenItIsAFolder) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\r\\app.previous-x\\bin\\launcher.exe", "l");
  fs.addFile("C:\\r\\not-a-folder", "f");
  EXPECT_TRUE(removePreviousFolder("C:\\r\\app.previous-x", fs));
  EXPECT_FALSE(fs.exists("C:\\r\\app.previous-x"));
  EXPECT_TRUE(removePreviousFolder("C:\\r\\absent", fs));
  Status refused = removePreviousFolder("C:\\r\\not-a-folder", fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::InvalidUpdatePath);
  EXPECT_TRUE(fs.exists("C:\\r\\not-a-folder"));
}

}  // namespace
}  // namespace hm
