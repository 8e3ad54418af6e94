/*
 * Checks, on an in-memory file system, how a preparation context names its folders, how an
 * unpacked stage is inspected and compared with the request, and how it is removed. The main path
 * runs from bundleTar, which builds the archive, through StageFixture::stage, which unpacks it and
 * keeps the recipe, to inspectStagedBundle, checkStagedTarget or removePrepareStage. Faults are
 * put either into the archive before unpacking or onto the disk afterwards, and that choice
 * decides whether the recipe agrees with the spoiled state. Outcomes are compared as text: "ok" or
 * an error name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/archive/tar_extractor.h"
#include "extractor/updates/preparation/prepare_context.h"
#include "extractor/updates/preparation/staged_bundle_checks.h"
#include "tests/support/tar_builder.h"
#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;

using Json = nlohmann::ordered_json;

Json stagedVersion() {
  return {{"identifier", std::string(kIdentifier)},
          {"channel", "canary"},
          {"version", "1.1.0"},
          {"hash", "bbb222"},
          {"name", "Notes"},
          {"displayName", "Notes 1.1"}};
}

// Layout faults that version.json cannot express. They go into the archive itself, so the recipe
// recorded at extraction describes the faulty bundle and verification against it has no difference
// to report.
enum class Spoiled { nothing, launcherIsFolder, noUninstaller };

std::string bundleTar(const Json& version = stagedVersion(), Spoiled spoiled = Spoiled::nothing) {
  TarBuilder tar;
  tar.dir("bundle/").dir("bundle/Resources/").file("bundle/Resources/version.json", version.dump());
  if (spoiled != Spoiled::noUninstaller) tar.file("bundle/Resources/uninstall", "MZ uninstall", 0755);
  tar.dir("bundle/bin/");
  if (spoiled == Spoiled::launcherIsFolder) {
    tar.dir("bundle/bin/launcher.exe/");
  } else {
    tar.file("bundle/bin/launcher.exe", "MZ launcher", 0755);
  }
  tar.end();
  return tar.bytes();
}

// A channel root with its self-extraction folder and a preparation context over it.
struct StageFixture {
  // Declared first and so destroyed last: the context owns two open folder handles, which must be
  // closed while the file system still exists. The request also precedes the context, because the
  // context reads it again in later calls.
  MemoryFileSystem fs;
  PrepareRequest request = parsed(validRequest());
  PrepareContext context;
  ParsedRecipe recipe;
  std::string stagePath = kChannelRoot + "\\app.prepare-" + std::string(kTransaction);

  StageFixture() {
    fs.addDirectory(kChannelRoot + "\\self-extraction");
    auto self = openDirectoryOwned(fs, FileHandle{}, kChannelRoot + "\\self-extraction");
    auto parent = openDirectoryOwned(fs, FileHandle{}, kChannelRoot);
    // Both handles move into the context and stay open as long as it lives, which is where the
    // open handle count of 2 in later checks comes from.
    auto made = makePrepareContext(fs, request, std::move(*self), std::move(*parent));
    EXPECT_TRUE(made) << outcomeOf(made);
    context = std::move(*made);
  }

  // Makes the stage and unpacks `tar` into it, recording its recipe.
  void stage(const std::string& tar) {
    ASSERT_TRUE(fs.makeDirectory(context.app_parent.get(), context.stage_name));
    // removePrepareStage leaves the stage alone unless this flag is set, so it is set as soon as
    // the folder exists, before any later step can fail.
    context.stage_created = true;
    auto stageDir = openDirectoryOwned(fs, context.app_parent.get(), context.stage_name);
    ASSERT_TRUE(stageDir);
    MemoryReader reader(tar);
    ExtractionTarget target;
    target.fs = &fs;
    target.destination = stageDir->get();
    auto recorded = extractArchiveRecordingRecipe(reader, std::nullopt, &target);
    ASSERT_TRUE(recorded) << outcomeOf(recorded);
    recipe = std::move(*recorded);
  }

  std::string inspect(bool verify) {
    auto metadata = inspectStagedBundle(context, context.stage_name, recipe.recipe, verify);
    EXPECT_EQ(fs.openHandleCount(), 2u) << "only the context's own folders stay open";
    return outcomeOf(metadata);
  }
};

TEST(PrepareContextNames, StageAndPreparedNamesFollowTheAppFolderAsWritten) {
  MemoryFileSystem fs;
  Json document = validRequest();
  // The capital A differs from the lower-case "app" of the other tests, so a name that had been
  // lower-cased on the way would show up here.
  document["app_bundle_path"] = kChannelRoot + "\\App";
  PrepareRequest request = parsed(document);
  auto context = makePrepareContext(fs, request, UniqueFileHandle{}, UniqueFileHandle{});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->app_name, "App");
  EXPECT_EQ(context->stage_name, "App.prepare-" + std::string(kTransaction));
  EXPECT_EQ(context->stage_path, kChannelRoot + "\\App.prepare-" + std::string(kTransaction));
  EXPECT_EQ(context->prepared_name, "App.prepared-bbb222");
  EXPECT_EQ(context->prepared_path, kChannelRoot + "\\App.prepared-bbb222");
  EXPECT_FALSE(context->stage_created);
}

TEST(StagedBundle, AcceptsAWellFormedStageAndReturnsItsMetadata) {
  StageFixture fixture;
  fixture.stage(bundleTar());
  for (bool verify : {false, true}) {
    auto metadata =
        inspectStagedBundle(fixture.context, fixture.context.stage_name, fixture.recipe.recipe, verify);
    ASSERT_TRUE(metadata) << outcomeOf(metadata);
    EXPECT_EQ(metadata->hash, "bbb222");
    EXPECT_EQ(metadata->version, "1.1.0");
    EXPECT_EQ(outcomeOf(checkStagedTarget(fixture.context, *metadata, fixture.recipe.recipe)), "ok");
  }
  EXPECT_EQ(fixture.fs.openHandleCount(), 2u);
}

TEST(StagedBundle, ExtraFileIsFoundOnlyByVerification) {
  StageFixture fixture;
  fixture.stage(bundleTar());
  fixture.fs.addFile(fixture.stagePath + "\\bundle\\Resources\\extra.txt", "x");
  EXPECT_EQ(fixture.inspect(false), "ok");
  EXPECT_EQ(fixture.inspect(true), "UnexpectedStagedPath");

  StageFixture changed;
  changed.stage(bundleTar());
  // Same path and same length of 11 bytes, with only the last letter changed: a list of names and
  // sizes would look the same, so verification has to compare contents.
  changed.fs.addFile(changed.stagePath + "\\bundle\\bin\\launcher.exe", "MZ launcheR");
  EXPECT_EQ(changed.inspect(false), "ok");
  EXPECT_NE(changed.inspect(true), "ok");
}

void dropBundle(MemoryFileSystem& fs, const std::string& stage) {
  FileHandle dir = fs.openDirectory(FileHandle{}, stage).value();
  removeTree(fs, dir, "bundle").value();
  // This raw handle has no owner to close it. Left open, it would raise the count that inspect()
  // expects to be 2.
  fs.close(dir);
}

TEST(StagedBundle, StageMustHoldOnlyTheRecipeRoot) {
  struct Case {
    const char* what;
    void (*tamper)(MemoryFileSystem&, const std::string& stage);
  };
  // "aaa" sorts before "bundle" and "zzz.txt" after it, so an intruder is tried on either side of
  // the root. "bundle2" begins with the expected name, so comparing only a prefix would let it
  // through.
  const std::vector<Case> cases = {
      {"a file beside the bundle",
       [](MemoryFileSystem& fs, const std::string& stage) { fs.addFile(stage + "\\zzz.txt", ""); }},
      {"a folder beside the bundle",
       [](MemoryFileSystem& fs, const std::string& stage) { fs.addDirectory(stage + "\\aaa"); }},
      {"a link beside the bundle",
       [](MemoryFileSystem& fs, const std::string& stage) {
         fs.addSymlink(stage + "\\other", "bundle", true);
       }},
      {"the bundle under another name",
       [](MemoryFileSystem& fs, const std::string& stage) {
         dropBundle(fs, stage);
         fs.addFile(stage + "\\bundle2\\bin\\launcher.exe", "MZ");
       }},
      {"the bundle replaced by a link",
       [](MemoryFileSystem& fs, const std::string& stage) {
         dropBundle(fs, stage);
         fs.addFile("C:\\real\\bin\\launcher.exe", "MZ");
         // The link's target holds a bin\launcher.exe, so following the link would find something
         // that looks like a bundle. The refusal has to come from the kind of the entry.
         fs.addSymlink(stage + "\\bundle", "C:\\real", true);
       }},
      {"a file named like the bundle",
       [](MemoryFileSystem& fs, const std::string& stage) {
         dropBundle(fs, stage);
         fs.addFile(stage + "\\bundle", "");
       }},
      {"an empty stage", [](MemoryFileSystem& fs, const std::string& stage) { dropBundle(fs, stage); }},
  };
  for (const Case& c : cases) {
    StageFixture fixture;
    fixture.stage(bundleTar());
    c.tamper(fixture.fs, fixture.stagePath);
    EXPECT_EQ(fixture.inspect(false), "InvalidUpdateStage") << c.what;
  }

  StageFixture missing;
  // Nothing was extracted, so the root name is set by hand. An absent stage gives FileNotFound,
  // distinct from the InvalidUpdateStage of a stage with the wrong contents.
  missing.recipe.recipe.root = "bundle";
  EXPECT_EQ(missing.inspect(false), "FileNotFound") << "no stage at all";
}

// What update execution or a later recovery would refuse of the build is refused here,
// before it is recorded as prepared.
TEST(StagedBundle, BundleIdentityAndLayout) {
  struct Case {
    const char* what;
    const char* key;
    Json value;  // null: the key left out
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another identifier", "identifier", "com.example.other", "InvalidUpdateIdentity"},
      {"another channel", "channel", "dev", "InvalidUpdateIdentity"},
      {"hash with capitals", "hash", "BBB222", "InvalidUpdateIdentity"},
      {"hash of 14 bytes", "hash", "abcdefghij1234", "InvalidUpdateIdentity"},
      {"empty version", "version", "", "InvalidUpdateIdentity"},
      {"version with a control byte", "version", "1.1\t", "InvalidUpdateIdentity"},
      {"no name", "name", nullptr, "MissingField"},
      {"a name with a control byte", "name", "No\x7f" "tes", "InvalidUpdateIdentity"},
      {"no displayName", "displayName", nullptr, "MissingField"},
      {"a displayName of 64 KiB", "displayName", std::string(65536, 'd'), "InvalidUpdateIdentity"},
  };
  for (const Case& c : cases) {
    Json version = stagedVersion();
    if (c.value.is_null()) {
      version.erase(c.key);
    } else {
      version[c.key] = c.value;
    }
    StageFixture fixture;
    // version.json is altered before packing, so the recipe records the altered file and
    // verification accepts it. The expected error therefore comes from the field itself: a key
    // left out gives MissingField, while a key with a bad value, even an empty version, gives
    // InvalidUpdateIdentity.
    fixture.stage(bundleTar(version));
    EXPECT_EQ(fixture.inspect(true), c.error) << c.what;
  }

  StageFixture folderLauncher;
  folderLauncher.stage(bundleTar(stagedVersion(), Spoiled::launcherIsFolder));
  EXPECT_EQ(folderLauncher.inspect(false), "NotRegularFile");
  EXPECT_EQ(folderLauncher.inspect(true), "NotRegularFile");

  StageFixture noUninstaller;
  noUninstaller.stage(bundleTar(stagedVersion(), Spoiled::noUninstaller));
  EXPECT_EQ(noUninstaller.inspect(true), "FileNotFound");
}

TEST(StagedTarget, ComparesTheBuildAndTheOptionalArchiveFacts) {
  StageFixture fixture;
  fixture.stage(bundleTar());
  const Recipe& recipe = fixture.recipe.recipe;
  VersionMetadata staged;
  staged.hash = "bbb222";
  staged.version = "1.1.0";
  const std::string sha(recipe.archive_sha256);

  struct Case {
    const char* what;
    std::string hash;
    std::string version;
    std::optional<std::uint64_t> tarSize;
    std::optional<std::string> tarSha;
    const char* expected;
  };
  // "other version" carries the true size and digest and is still refused, so matching archive
  // facts do not make up for a wrong identity. "size off" adds 512 bytes, one tar block, and keeps
  // the right digest, so the size alone is wrong.
  const std::vector<Case> cases = {
      {"neither size nor digest", "bbb222", "1.1.0", std::nullopt, std::nullopt, "ok"},
      {"both match", "bbb222", "1.1.0", recipe.archive_size, sha, "ok"},
      {"other hash", "bbb223", "1.1.0", std::nullopt, std::nullopt, "InvalidUpdateIdentity"},
      {"other version", "bbb222", "1.1.1", recipe.archive_size, sha, "InvalidUpdateIdentity"},
      {"size off", "bbb222", "1.1.0", recipe.archive_size + 512, sha, "ArchiveSizeMismatch"},
      {"digest off", "bbb222", "1.1.0", recipe.archive_size, std::string(64, '0'),
       "ArchiveHashMismatch"},
  };
  for (const Case& c : cases) {
    staged.hash = c.hash;
    staged.version = c.version;
    // The request changes after the context was built from it, and the expected mismatches depend
    // on the check seeing the new values through the context. An empty optional leaves that fact
    // unchecked.
    fixture.request.tar_size = c.tarSize;
    fixture.request.tar_sha256 = c.tarSha;
    EXPECT_EQ(outcomeOf(checkStagedTarget(fixture.context, staged, recipe)), c.expected) << c.what;
  }
}

TEST(PrepareStageRemoval, RemovesOnlyTheStageThisRunMade) {
  StageFixture notOurs;
  notOurs.stage(bundleTar());
  // The flag is the only difference from the next block: a folder with the right name on disk does
  // not prove that this run made it.
  notOurs.context.stage_created = false;
  removePrepareStage(notOurs.context);
  EXPECT_TRUE(notOurs.fs.exists(notOurs.stagePath + "\\bundle\\bin\\launcher.exe"));

  StageFixture ours;
  ours.stage(bundleTar());
  removePrepareStage(ours.context);
  EXPECT_FALSE(ours.fs.exists(ours.stagePath));
  EXPECT_FALSE(ours.context.stage_created);
  EXPECT_EQ(ours.fs.openHandleCount(), 2u);
  removePrepareStage(ours.context);  // nothing left: still no failure

  // A file where the stage should be is not deleted, and the run keeps the flag.
  StageFixture replaced;
  replaced.context.stage_created = true;
  replaced.fs.addFile(replaced.stagePath, "not a stage");
  removePrepareStage(replaced.context);
  EXPECT_EQ(replaced.fs.fileContent(replaced.stagePath), std::optional<std::string>("not a stage"));
  EXPECT_TRUE(replaced.context.stage_created);

  // A failed deletion is ignored and leaves the flag set.
  StageFixture busy;
  busy.stage(bundleTar());
  // With deletions refused on every attempt, the flag that stays set is what still tells that a
  // stage is left behind.
  busy.fs.failAlways(FsOp::remove, Error::FileBusy);
  removePrepareStage(busy.context);
  EXPECT_TRUE(busy.context.stage_created);
  EXPECT_TRUE(busy.fs.exists(busy.stagePath));
}

}  // namespace
}  // namespace hm::test
