#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/foundation/sha256.h"
#include "extractor/updates/preparation/prepare_context.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/preparation/prepared_update_record.h"
#include "tests/support/test_support.h"
#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;

PreparedUpdate sampleRecord() {
  PreparedUpdate record;
  record.identifier = "com.example.notes";
  record.channel = "canary";
  record.platform = "win";
  record.arch = "x64";
  record.version = "1.1.0 \"beta\"";
  record.hash = "bbb222";
  record.staging_path = "C:\\r\\canary\\app.prepared-bbb222";
  record.recipe_path = "C:\\r\\canary\\self-extraction\\bbb222.recipe.json";
  record.recipe_sha256 = std::string(64, 'c');
  record.artifact_file = "canary-win-x64-1.1.0.tar.zst";
  return record;
}

PreparedUpdatePlanFields planFor(const PreparedUpdate& record) {
  PreparedUpdatePlanFields plan;
  plan.schema_version = 2;
  plan.identifier = record.identifier;
  plan.channel = record.channel;
  plan.platform = record.platform;
  plan.arch = record.arch;
  plan.version = record.version;
  plan.hash = record.hash;
  plan.staging_path = record.staging_path;
  plan.recipe_path = record.recipe_path;
  plan.recipe_sha256 = record.recipe_sha256;
  return plan;
}

TEST(PreparedUpdateDocument, CompactFormInWriterOrder) {
  auto text = preparedUpdateJson(sampleRecord());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"schema_version\":2,\"identifier\":\"com.example.notes\",\"channel\":\"canary\","
            "\"platform\":\"win\",\"arch\":\"x64\",\"version\":\"1.1.0 \\\"beta\\\"\","
            "\"hash\":\"bbb222\",\"staging_path\":\"C:\\\\r\\\\canary\\\\app.prepared-bbb222\","
            "\"recipe_path\":\"C:\\\\r\\\\canary\\\\self-extraction\\\\bbb222.recipe.json\","
            "\"recipe_sha256\":\"" + std::string(64, 'c') +
                "\",\"artifact_file\":\"canary-win-x64-1.1.0.tar.zst\"}");

  auto back = parsePreparedUpdate(*text);
  ASSERT_TRUE(back) << outcomeOf(back);
  EXPECT_EQ(back->version, "1.1.0 \"beta\"");
  EXPECT_EQ(back->staging_path, sampleRecord().staging_path);

  auto forApply = parsePreparedUpdateForApply(*text);
  ASSERT_TRUE(forApply) << outcomeOf(forApply);
  EXPECT_EQ(forApply->retained_tar_path, "") << "the document never names a retained tar";
  EXPECT_EQ(forApply->recipe_sha256, std::optional<std::string>(std::string(64, 'c')));

  EXPECT_EQ(preparedStageName("app", "abc123"), "app.prepared-abc123");
  EXPECT_EQ(preparedStageName("C:\\r\\App", "abc123"), "C:\\r\\App.prepared-abc123");
}

TEST(PreparedUpdateDocument, StrictAndLenientReadersDiffer) {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(*preparedUpdateJson(sampleRecord()));

  nlohmann::ordered_json extra = document;
  extra["retained_tar_path"] = "";
  extra["future_key"] = {{"any", 1}};
  EXPECT_EQ(outcomeOf(parsePreparedUpdate(extra.dump())), "UnknownField");
  EXPECT_EQ(outcomeOf(parsePreparedUpdateForApply(extra.dump())), "ok");

  nlohmann::ordered_json noSchema = document;
  noSchema.erase("schema_version");
  auto strict = parsePreparedUpdate(noSchema.dump());
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->schema_version, 2u);
  EXPECT_EQ(outcomeOf(parsePreparedUpdateForApply(noSchema.dump())), "MissingField");

  nlohmann::ordered_json nullStage = document;
  nullStage["staging_path"] = nullptr;
  nullStage.erase("recipe_path");
  nullStage.erase("artifact_file");
  EXPECT_EQ(outcomeOf(parsePreparedUpdate(nullStage.dump())), "UnexpectedToken");
  auto lenient = parsePreparedUpdateForApply(nullStage.dump());
  ASSERT_TRUE(lenient) << outcomeOf(lenient);
  EXPECT_FALSE(lenient->staging_path || lenient->recipe_path);

  nlohmann::ordered_json noHash = document;
  noHash.erase("hash");
  EXPECT_EQ(outcomeOf(parsePreparedUpdate(noHash.dump())), "MissingField");
  EXPECT_EQ(outcomeOf(parsePreparedUpdateForApply(noHash.dump())), "MissingField");

  std::string twice = document.dump();
  twice.insert(1, "\"channel\":\"dev\",");
  EXPECT_EQ(outcomeOf(parsePreparedUpdate(twice)), "DuplicateField");
  EXPECT_EQ(outcomeOf(parsePreparedUpdateForApply(twice)), "DuplicateField");

  for (const char* text : {"[]", "\"x\"", "null"}) {
    EXPECT_EQ(outcomeOf(parsePreparedUpdate(text)), "UnexpectedToken") << text;
    EXPECT_EQ(outcomeOf(parsePreparedUpdateForApply(text)), "UnexpectedToken") << text;
  }
  EXPECT_NE(outcomeOf(parsePreparedUpdateForApply(document.dump() + "{}")), "ok");
}

TEST(PreparedUpdateWriter, ReplacesAtomicallyAndRefusesAFolderOfItsName) {
  MemoryFileSystem fs;
  fs.addDirectory("C:\\r\\self-extraction");
  auto dir = openDirectoryOwned(fs, FileHandle{}, "C:\\r\\self-extraction");
  ASSERT_TRUE(dir);
  const std::string docPath = "C:\\r\\self-extraction\\.hollowmere-prepared-update.json";

  fs.addFile(docPath, "old");
  ASSERT_EQ(outcomeOf(writePreparedUpdate(fs, dir->get(), sampleRecord())), "ok");
  EXPECT_EQ(fs.fileContent(docPath), preparedUpdateJson(sampleRecord()).value());
  EXPECT_EQ(fs.namesIn("C:\\r\\self-extraction"),
            std::vector<std::string>{".hollowmere-prepared-update.json"});

  // A failed write keeps the previous document and leaves no temporary file.
  PreparedUpdate newer = sampleRecord();
  newer.hash = "ccc333";
  fs.injectFailure(FsOp::flush, Error::NoSpaceLeft);
  EXPECT_EQ(outcomeOf(writePreparedUpdate(fs, dir->get(), newer)), "NoSpaceLeft");
  EXPECT_EQ(fs.fileContent(docPath), preparedUpdateJson(sampleRecord()).value());
  EXPECT_EQ(fs.namesIn("C:\\r\\self-extraction").size(), 1u);

  fs.remove(dir->get(), ".hollowmere-prepared-update.json").value();
  fs.addDirectory(docPath);
  EXPECT_EQ(outcomeOf(writePreparedUpdate(fs, dir->get(), sampleRecord())), "InvalidUpdatePath");
  EXPECT_EQ(fs.kindOf(docPath), std::optional<FileKind>(FileKind::directory));

  fs.remove(dir->get(), ".hollowmere-prepared-update.json").value();
  fs.addSymlink(docPath, "C:\\elsewhere.json", false);
  EXPECT_EQ(outcomeOf(writePreparedUpdate(fs, dir->get(), sampleRecord())), "InvalidUpdatePath");
  EXPECT_EQ(fs.kindOf(docPath), std::optional<FileKind>(FileKind::symlink));
}

struct BuildFixture {
  MemoryFileSystem fs;
  PrepareRequest request = parsed(validRequest());
  std::string recipePath = kChannelRoot + "\\self-extraction\\bbb222.recipe.json";

  Result<PreparedUpdate> build() {
    fs.addDirectory(kChannelRoot + "\\self-extraction");
    auto self = openDirectoryOwned(fs, FileHandle{}, kChannelRoot + "\\self-extraction");
    auto parent = openDirectoryOwned(fs, FileHandle{}, kChannelRoot);
    if (!self || !parent) return fail(Error::Unexpected);
    auto context = makePrepareContext(fs, request, std::move(*self), std::move(*parent));
    if (!context) return fail(context.error());
    return buildPreparedUpdate(*context);
  }
};

TEST(PreparedUpdateBuilder, DescribesThePreparedStageAndHashesItsRecipe) {
  BuildFixture fixture;
  fixture.fs.addFile(fixture.recipePath, "{\"recipe\":true}");
  auto record = fixture.build();
  ASSERT_TRUE(record) << outcomeOf(record);
  EXPECT_EQ(record->schema_version, 2u);
  EXPECT_EQ(record->hash, "bbb222");
  EXPECT_EQ(record->version, "1.1.0");
  EXPECT_EQ(record->artifact_file, "canary-win-x64-1.1.0.tar.zst");
  EXPECT_EQ(record->staging_path, kChannelRoot + "\\app.prepared-bbb222");
  EXPECT_EQ(record->recipe_path, fixture.recipePath);
  EXPECT_EQ(record->recipe_sha256, sha256Hex("{\"recipe\":true}").value());
  EXPECT_EQ(fixture.fs.openHandleCount(), 0u);

  BuildFixture missing;
  EXPECT_EQ(outcomeOf(missing.build()), "FileNotFound");
  BuildFixture folder;
  folder.fs.addDirectory(folder.recipePath);
  EXPECT_EQ(outcomeOf(folder.build()), "NotRegularFile");
}

TEST(PreparedUpdateBuilder, RecipeOf128MiBIsTheLargestHashed) {
  BuildFixture fixture;
  std::string big(134217728 + 1, ' ');
  fixture.fs.addFile(fixture.recipePath, big);
  EXPECT_EQ(outcomeOf(fixture.build()), "RecipeTooLarge");
  EXPECT_EQ(fixture.fs.openHandleCount(), 0u);
  big.pop_back();
  fixture.fs.addFile(fixture.recipePath, big);
  auto record = fixture.build();
  ASSERT_TRUE(record) << outcomeOf(record);
  EXPECT_EQ(record->recipe_sha256, sha256Hex(big).value());
}

class PreparedUpdatePlanMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = narrow(makeScratchDir("prepared-match").wstring());
    auto dir = openDirectoryOwned(nativeFileSystem(), FileHandle{}, folder_);
    ASSERT_TRUE(dir) << outcomeOf(dir);
    ASSERT_EQ(outcomeOf(writePreparedUpdate(nativeFileSystem(), dir->get(), record_)), "ok");
  }
  bool matches(const PreparedUpdatePlanFields& plan,
               std::string_view name = kPreparedUpdateFileName) {
    return preparedUpdateMatchesPlan(folder_, name, plan, nativeFileSystem());
  }
  std::string docPath() const { return folder_ + "\\" + std::string(kPreparedUpdateFileName); }

  std::string folder_;
  PreparedUpdate record_ = sampleRecord();
};

TEST_F(PreparedUpdatePlanMatch, MatchesOnlyTheExactPlan) {
  const PreparedUpdatePlanFields plan = planFor(record_);
  EXPECT_TRUE(matches(plan));

  struct Case {
    const char* what;
    void (*change)(PreparedUpdatePlanFields&);
  };
  const std::vector<Case> cases = {
      {"hash in capitals", [](PreparedUpdatePlanFields& p) { p.hash = "BBB222"; }},
      {"path in other case",
       [](PreparedUpdatePlanFields& p) { p.staging_path = "c:\\r\\canary\\app.prepared-bbb222"; }},
      {"null recipe digest", [](PreparedUpdatePlanFields& p) { p.recipe_sha256 = std::nullopt; }},
      {"schema 1", [](PreparedUpdatePlanFields& p) { p.schema_version = 1; }},
      {"a retained tar", [](PreparedUpdatePlanFields& p) { p.retained_tar_path = "C:\\r\\x.tar"; }},
      {"other version", [](PreparedUpdatePlanFields& p) { p.version = "1.1.1"; }},
  };
  for (const Case& c : cases) {
    PreparedUpdatePlanFields changed = plan;
    c.change(changed);
    EXPECT_FALSE(matches(changed)) << c.what;
  }
  EXPECT_FALSE(matches(plan, "missing.json"));
}

TEST_F(PreparedUpdatePlanMatch, SizeLimitAndKindOfTheDocument) {
  const PreparedUpdatePlanFields plan = planFor(record_);
  std::string text = preparedUpdateJson(record_).value();
  text.append(65536 - text.size(), ' ');
  writeFileBytes(widen(docPath()), text);
  EXPECT_TRUE(matches(plan)) << "a document of exactly 64 KiB";
  writeFileBytes(widen(docPath()), text + " ");
  EXPECT_FALSE(matches(plan));
  writeFileBytes(widen(docPath()), "{");
  EXPECT_FALSE(matches(plan));

  std::filesystem::remove(widen(docPath()));
  std::filesystem::create_directory(widen(docPath()));
  EXPECT_FALSE(matches(plan));
}

TEST(PreparedUpdatePlanMatchTemplate, TakesAnyPlanRecordWithTheKeyNames) {
  struct Plan {
    std::uint32_t schema_version = 2;
    std::string identifier, channel, platform, arch, version, hash, retained_tar_path;
    std::optional<std::string> staging_path, recipe_path, recipe_sha256;
  };
  MemoryFileSystem fs;
  fs.addDirectory("C:\\s");
  auto dir = openDirectoryOwned(fs, FileHandle{}, "C:\\s");
  ASSERT_TRUE(dir);
  const PreparedUpdate record = sampleRecord();
  ASSERT_TRUE(writePreparedUpdate(fs, dir->get(), record));
  Plan plan{2, record.identifier, record.channel, record.platform, record.arch, record.version,
            record.hash, "", record.staging_path, record.recipe_path, record.recipe_sha256};
  EXPECT_TRUE(preparedUpdateMatchesPlan("C:\\s", kPreparedUpdateFileName, plan, fs));
  plan.recipe_path.reset();
  EXPECT_FALSE(preparedUpdateMatchesPlan("C:\\s", kPreparedUpdateFileName, plan, fs));
  dir->reset();
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm::test
