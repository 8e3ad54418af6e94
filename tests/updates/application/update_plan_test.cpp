// The update plan: its strict reader, the name rules, and validation against a real install
// layout in a scratch folder (the environment map points LOCALAPPDATA at it).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "extractor/entry/native_machine.h"
#include "extractor/foundation/environment.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/updates/prepared_update/prepared_update.h"
#include "extractor/updates/application/update_plan.h"
#include "extractor/updates/application/update_plan_check.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTid = "0123456789abcdef0123456789abcdef";
constexpr const char* kSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string u8(const fs::path& path) { return test::narrow(path.wstring()); }

json minimalPlan() {
  return json{{"schema_version", 1},       {"transaction_id", kTid},
              {"identifier", "example-app"}, {"channel", "stable"},
              {"platform", "win"},         {"arch", "x64"},
              {"version", "2.0.0"},        {"hash", "abc123"},
              {"channel_root", "C:\\r"},   {"app_bundle_path", "C:\\r\\app"},
              {"parent_pid", 42},          {"result_path", "C:\\r\\x.result.json"}};
}

TEST(UpdatePlanReader, ParsesKnownKeysAndDefaultsTheOptionalPayloadFields) {
  auto plan = parseUpdatePlan(minimalPlan().dump());
  ASSERT_TRUE(plan) << errorName(plan.error());
  EXPECT_EQ(plan->schema_version, 1u);
  EXPECT_EQ(plan->parent_pid, 42u);
  EXPECT_EQ(plan->hash, "abc123");
  EXPECT_EQ(plan->retained_tar_path, "");
  EXPECT_FALSE(plan->staging_path);
  EXPECT_FALSE(plan->recipe_path);
  EXPECT_FALSE(plan->recipe_sha256);

  json full = minimalPlan();
  full["schema_version"] = 2;
  full["retained_tar_path"] = "";
  full["staging_path"] = "C:\\r\\app.prepared-abc123";
  full["recipe_path"] = nullptr;
  full["recipe_sha256"] = kSha;
  auto second = parseUpdatePlan(full.dump());
  ASSERT_TRUE(second) << errorName(second.error());
  EXPECT_EQ(second->staging_path, "C:\\r\\app.prepared-abc123");
  EXPECT_FALSE(second->recipe_path);
  EXPECT_EQ(second->recipe_sha256, kSha);
}

TEST(UpdatePlanReader, RefusesDocumentsThatAreNotOneObjectOfTheKnownKeys) {
  struct Case {
    const char* label;
    std::string text;
    Error error;
  };
  auto with = [](const char* key, json value) {
    json plan = minimalPlan();
    plan[key] = std::move(value);
    return plan.dump();
  };
  auto without = [](const char* key) {
    json plan = minimalPlan();
    plan.erase(key);
    return plan.dump();
  };
  std::string duplicated = minimalPlan().dump();
  duplicated.insert(1, "\"hash\":\"abc\",");
  const std::vector<Case> cases = {
      {"extra key of the prepared document", with("artifact_file", "x.tar.zst"), Error::UnknownField},
      {"no result_path", without("result_path"), Error::MissingField},
      {"no schema_version", without("schema_version"), Error::MissingField},
      {"repeated key", duplicated, Error::DuplicateField},
      {"array", "[1,2]", Error::UnexpectedToken},
      {"schema as text", with("schema_version", "1"), Error::UnexpectedToken},
      {"null retained tar", with("retained_tar_path", nullptr), Error::UnexpectedToken},
      {"pid beyond 32 bits", with("parent_pid", 4294967296ULL), Error::Overflow},
      {"text after the object", minimalPlan().dump() + " x", Error::SyntaxError},
  };
  for (const Case& c : cases) {
    auto plan = parseUpdatePlan(c.text);
    ASSERT_FALSE(plan) << c.label;
    EXPECT_EQ(plan.error(), c.error) << c.label << ": " << errorName(plan.error());
  }
}

TEST(UpdatePlanReader, ReadsAPlanFileOfAtMost64KiB) {
  const fs::path dir = test::makeScratchDir("plan-read");
  std::string text = minimalPlan().dump();
  text.append(65536 - text.size(), ' ');
  test::writeFileBytes(dir / "exact.json", text);
  test::writeFileBytes(dir / "over.json", text + " ");
  fs::create_directory(dir / "folder.json");

  auto exact = readUpdatePlan(u8(dir / "exact.json"), nativeFileSystem());
  ASSERT_TRUE(exact) << errorName(exact.error());
  EXPECT_EQ(exact->transaction_id, kTid);

  const std::pair<std::string, Error> refusals[] = {
      {u8(dir / "over.json"), Error::InvalidUpdatePlan},
      {u8(dir / "folder.json"), Error::InvalidUpdatePath},
      {u8(dir / "missing.json"), Error::InvalidUpdatePath},
      {u8(dir / "sub" / ".." / "exact.json"), Error::InvalidUpdatePath},
      {"exact.json", Error::InvalidUpdatePath},
  };
  for (const auto& [path, error] : refusals) {
    auto plan = readUpdatePlan(path, nativeFileSystem());
    ASSERT_FALSE(plan) << path;
    EXPECT_EQ(plan.error(), error) << path << ": " << errorName(plan.error());
  }
}

TEST(UpdatePlanNames, TransactionIdsFileNamesAndTheLeafRule) {
  EXPECT_TRUE(isTransactionId(kTid));
  EXPECT_FALSE(isTransactionId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(isTransactionId(std::string(kTid).substr(1)));
  EXPECT_FALSE(isTransactionId(std::string(kTid) + "0"));
  EXPECT_FALSE(isTransactionId("0123456789abcdef0123456789abcdeg"));

  EXPECT_EQ(buildUpdatePlanFileName(kTid).value(), std::string(".hollowmere-update-") + kTid + ".json");
  EXPECT_EQ(buildUpdateResultFileName(kTid).value(),
            std::string(".hollowmere-update-") + kTid + ".result.json");
  EXPECT_EQ(buildUpdatePlanFileName("..\\x").error(), Error::InvalidUpdatePlan);
  EXPECT_EQ(concatStrings("ab", "cd").value(), "abcd");

  struct Leaf {
    const char* leaf;
    const char* channel;
    bool matches;
  };
  const Leaf leaves[] = {
      {"STABLE", "stable", true},      {"canary", "canary", true},
      {"marsh", "dev", true},          {"mARSH-Stable", "stable", true},
      {"Marsh-stable", "canary", false}, {"Marsh-canary", "canary", false},
      {"stable", "Stable", false},     {"Marshstable", "stable", false},
      {"other", "stable", false},
  };
  for (const Leaf& l : leaves) {
    EXPECT_EQ(channelRootNameMatches(l.leaf, l.channel, "Marsh"), l.matches)
        << l.leaf << " / " << l.channel;
  }
}

TEST(UpdatePlanNames, SelectsThePayloadByItsSchema) {
  UpdatePlan full;
  full.schema_version = 1;
  full.retained_tar_path = "C:\\r\\self-extraction\\abc.tar";
  EXPECT_EQ(selectPlanPayloadPath(full).value(), full.retained_tar_path);
  UpdatePlan fullWithDigest = full;
  fullWithDigest.recipe_sha256 = kSha;
  EXPECT_EQ(selectPlanPayloadPath(fullWithDigest).error(), Error::InvalidUpdatePlan);

  UpdatePlan staged;
  staged.schema_version = 2;
  staged.staging_path = "C:\\r\\app.prepared-abc";
  staged.recipe_path = "C:\\r\\self-extraction\\abc.recipe.json";
  staged.recipe_sha256 = kSha;
  EXPECT_EQ(selectPlanPayloadPath(staged).value(), *staged.recipe_path);
  UpdatePlan withTar = staged;
  withTar.retained_tar_path = "C:\\r\\self-extraction\\abc.tar";
  EXPECT_EQ(selectPlanPayloadPath(withTar).error(), Error::InvalidUpdatePlan);
  UpdatePlan upperDigest = staged;
  for (char& c : *upperDigest.recipe_sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(selectPlanPayloadPath(upperDigest).error(), Error::InvalidUpdatePlan);
  UpdatePlan noRecipe = staged;
  noRecipe.recipe_path.reset();
  EXPECT_EQ(selectPlanPayloadPath(noRecipe).error(), Error::InvalidUpdatePlan);
}

// An installed application below <scratch>\local\example-app\<leaf> with a retained tar
// ready in "self-extraction", and a plan for it.
struct PlanLayout {
  fs::path base = test::makeScratchDir("plan-check");
  fs::path local = base / "local";
  fs::path root;
  std::string channel;
  json plan;

  explicit PlanLayout(const std::string& leaf = "stable", const std::string& channelName = "stable",
                      std::optional<std::string> displayName = std::string("Marsh Notes"))
      : root(local / "example-app" / leaf), channel(channelName) {
    fs::create_directories(root / "app" / "Resources");
    fs::create_directories(root / "app" / "bin");
    fs::create_directories(root / "self-extraction");
    fs::create_directories(base / "roaming");
    json version{{"identifier", "example-app"}, {"channel", channel}, {"version", "1.0.0"},
                 {"hash", "old1"}, {"name", "Marsh"}};
    if (displayName) version["displayName"] = *displayName;
    test::writeFileBytes(root / "app" / "Resources" / "version.json", version.dump());
    test::writeFileBytes(root / "self-extraction" / "abc123.tar", "tar");
    std::vector<Environment::Variable> env = {
        {"LOCALAPPDATA", u8(local)}, {"USERPROFILE", u8(base)}, {"APPDATA", u8(base / "roaming")},
        {"TEMP", u8(base)},          {"TMP", u8(base)}};
    if (const char* systemRoot = std::getenv("SystemRoot")) env.push_back({"SystemRoot", systemRoot});
    setProcessEnvironment(Environment::fromVariables(std::move(env)));
    plan = json{{"schema_version", 1},
                {"transaction_id", kTid},
                {"identifier", "example-app"},
                {"channel", channel},
                {"platform", "win"},
                {"arch", "x64"},
                {"version", "2.0.0"},
                {"hash", "abc123"},
                {"channel_root", u8(root)},
                {"app_bundle_path", u8(root / "app")},
                {"retained_tar_path", u8(root / "self-extraction" / "abc123.tar")},
                {"parent_pid", 4242},
                {"result_path", resultPath()}};
  }
  std::string planPath() const { return u8(root / (std::string(".hollowmere-update-") + kTid + ".json")); }
  std::string resultPath() const {
    return u8(root / (std::string(".hollowmere-update-") + kTid + ".result.json"));
  }

  void makePreparedStage(const std::string& documentHash) {
    fs::create_directories(root / "app.prepared-abc123" / "Marsh");
    test::writeFileBytes(root / "self-extraction" / "abc123.recipe.json", "{}");
    plan["schema_version"] = 2;
    plan.erase("retained_tar_path");
    plan["staging_path"] = u8(root / "app.prepared-abc123");
    plan["recipe_path"] = u8(root / "self-extraction" / "abc123.recipe.json");
    plan["recipe_sha256"] = kSha;
    json document{{"schema_version", 2}, {"identifier", "example-app"}, {"channel", channel},
                  {"platform", "win"}, {"arch", "x64"}, {"version", "2.0.0"},
                  {"hash", documentHash}, {"staging_path", plan["staging_path"]},
                  {"recipe_path", plan["recipe_path"]}, {"recipe_sha256", kSha},
                  {"artifact_file", "abc123.tar.zst"}};
    test::writeFileBytes(root / "self-extraction" / ".hollowmere-prepared-update.json", document.dump());
  }

  Result<UpdatePlanCheck> validate(PlanPathTrust& trust, std::optional<std::string> path = {}) {
    test::writeFileBytes(root / (std::string(".hollowmere-update-") + kTid + ".json"), plan.dump());
    auto parsed = parseUpdatePlan(plan.dump());
    EXPECT_TRUE(parsed) << errorName(parsed.error());
    if (!parsed) return fail(parsed.error());
    return validateUpdatePlan(nativeMachine(), path.value_or(planPath()), *parsed, trust);
  }
};

TEST(UpdatePlanValidation, AcceptsAFullArchivePlanAndNamesItFromTheInstalledBundle) {
  PlanLayout layout;
  PlanPathTrust trust;
  // The folder part of the plan path may differ in letter case; the file name may not.
  std::string planPath = layout.planPath();
  const std::size_t leafAt = planPath.rfind("\\stable\\");
  planPath.replace(leafAt, 8, "\\STABLE\\");
  auto check = layout.validate(trust, planPath);
  ASSERT_TRUE(check) << errorName(check.error());
  EXPECT_TRUE(trust.plan_file_trusted);
  EXPECT_TRUE(trust.result_file_trusted);
  EXPECT_EQ(check->display_name, "Marsh Notes");
  EXPECT_FALSE(check->from_uninstall_manifest);
  EXPECT_EQ(check->install_root_name, "stable");
  freeUpdatePlanCheck(*check);
  EXPECT_TRUE(check->display_name.empty());

  // An existing regular result file is accepted too; without displayName the name serves.
  PlanLayout plain("stable", "stable", std::nullopt);
  test::writeFileBytes(plain.resultPath(), "{}");
  PlanPathTrust plainTrust;
  auto named = plain.validate(plainTrust);
  ASSERT_TRUE(named) << errorName(named.error());
  EXPECT_EQ(named->display_name, "Marsh");
}

TEST(UpdatePlanValidation, FieldRulesFailBeforeAnyFileIsTrusted) {
  struct Case {
    const char* key;
    json value;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"schema_version", 3, false},
      {"transaction_id", "0123456789ABCDEF0123456789abcdef", false},
      {"transaction_id", std::string(kTid).substr(1), false},
      {"channel", "Stable", false},
      {"platform", "Win", false},
      {"arch", "arm64", false},
      {"hash", "ABC123", false},
      {"hash", "abcdefghij123", true},
      {"hash", "abcdefghij1234", false},
      {"version", std::string(256, 'v'), true},
      {"version", std::string(257, 'v'), false},
      {"version", "2.0\t1", false},
      {"version", "", false},
      {"parent_pid", 0, false},
  };
  for (const Case& c : cases) {
    PlanLayout layout;
    layout.plan[c.key] = c.value;
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    if (c.passes) {
      // A passing hash still names the payload: only the field rules are judged here.
      if (!check) {
        EXPECT_NE(check.error(), Error::InvalidUpdatePlan) << c.key << "=" << c.value;
      }
      continue;
    }
    ASSERT_FALSE(check) << c.key << "=" << c.value;
    EXPECT_EQ(check.error(), Error::InvalidUpdatePlan) << c.key << "=" << c.value;
    EXPECT_FALSE(trust.plan_file_trusted);
    EXPECT_FALSE(trust.result_file_trusted);
  }
}

TEST(UpdatePlanValidation, TrustGrowsStepByStepAndSurvivesALaterRefusal) {
  {  // The plan file under a name differing only in letter case.
    PlanLayout layout;
    PlanPathTrust trust;
    std::string upper = u8(layout.root / (std::string(".HOLLOWMERE-update-") + kTid + ".json"));
    auto check = layout.validate(trust, upper);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
    EXPECT_FALSE(trust.plan_file_trusted);
  }
  {  // A channel root outside the identifier folder.
    PlanLayout layout;
    layout.plan["channel_root"] = u8(layout.local / "stable");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
    EXPECT_FALSE(trust.plan_file_trusted);
  }
  {  // A folder where the result must go.
    PlanLayout layout;
    fs::create_directory(test::widen(layout.resultPath()));
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
    EXPECT_TRUE(trust.plan_file_trusted);
    EXPECT_FALSE(trust.result_file_trusted);
  }
  {  // A result path elsewhere.
    PlanLayout layout;
    layout.plan["result_path"] = u8(layout.base / (std::string(".hollowmere-update-") + kTid + ".result.json"));
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
    EXPECT_TRUE(trust.plan_file_trusted);
    EXPECT_FALSE(trust.result_file_trusted);
  }
  {  // Payload fields of the other schema.
    PlanLayout layout;
    layout.plan["recipe_sha256"] = kSha;
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePlan);
    EXPECT_TRUE(trust.plan_file_trusted);
    EXPECT_TRUE(trust.result_file_trusted);
  }
  {  // A payload that is not the hash's tar in "self-extraction".
    PlanLayout layout;
    test::writeFileBytes(layout.root / "self-extraction" / "other.tar", "tar");
    layout.plan["retained_tar_path"] = u8(layout.root / "self-extraction" / "other.tar");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
    EXPECT_TRUE(trust.result_file_trusted);
  }
  {  // The payload named correctly but missing.
    PlanLayout layout;
    fs::remove(layout.root / "self-extraction" / "abc123.tar");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
  }
  {  // An app folder that is not the managed "app".
    PlanLayout layout;
    fs::create_directories(layout.root / "other" / "Resources");
    layout.plan["app_bundle_path"] = u8(layout.root / "other");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
  }
}

TEST(UpdatePlanValidation, PreparedStagePlanNeedsAMatchingPreparedDocument) {
  {
    PlanLayout layout;
    layout.makePreparedStage("abc123");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_TRUE(check) << errorName(check.error());
  }
  {
    PlanLayout layout;
    layout.makePreparedStage("zzz999");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidPreparedUpdate);
    EXPECT_TRUE(trust.plan_file_trusted);
    EXPECT_TRUE(trust.result_file_trusted);
  }
  {  // The stage must be "<app>.prepared-<hash>".
    PlanLayout layout;
    layout.makePreparedStage("abc123");
    fs::create_directories(layout.root / "elsewhere");
    layout.plan["staging_path"] = u8(layout.root / "elsewhere");
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), Error::InvalidUpdatePath);
  }
}

TEST(UpdatePlanValidation, AppliesTheLeafRuleOfUpdateApplication) {
  struct Case {
    const char* leaf;
    const char* channel;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"mARSH-Stable", "stable", std::nullopt},
      {"mARSH-Stable", "canary", Error::InvalidUpdatePath},
      {"canary", "canary", std::nullopt},
      {"elsewhere", "stable", Error::InvalidUpdatePath},
  };
  for (const Case& c : cases) {
    PlanLayout layout(c.leaf, c.channel);
    PlanPathTrust trust;
    auto check = layout.validate(trust);
    if (!c.error) {
      ASSERT_TRUE(check) << c.leaf << ": " << errorName(check.error());
      EXPECT_EQ(check->install_root_name, c.leaf);
    } else {
      ASSERT_FALSE(check) << c.leaf;
      EXPECT_EQ(check.error(), *c.error) << c.leaf << ": " << errorName(check.error());
    }
  }
}

TEST(UpdatePlanValidation, InstalledMetadataMustBelongToThePlan) {
  PlanLayout layout;
  json version{{"identifier", "another-app"}, {"channel", "stable"}, {"version", "1.0.0"},
               {"hash", "old1"}, {"name", "Marsh"}};
  test::writeFileBytes(layout.root / "app" / "Resources" / "version.json", version.dump());
  PlanPathTrust trust;
  auto check = layout.validate(trust);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), Error::InvalidUpdateIdentity);
}

UninstallManifest manifestFor(const PlanLayout& layout, const std::string& channel,
                              const std::string& name) {
  UninstallManifest manifest;
  manifest.install_nonce = generateInstallNonce();
  manifest.identifier = "example-app";
  manifest.name = name;
  manifest.channel = channel;
  manifest.install_root_name = u8(layout.root.filename());
  const std::string fileName = shortcutFileName(name, channel);
  manifest.desktop_shortcut = joinShortcutPath(resolveDesktopFolder().value(), fileName);
  manifest.start_menu_shortcut = joinShortcutPath(resolveProgramsFolder().value(), fileName);
  manifest.data_path_versions = std::vector<std::uint32_t>{1};
  return manifest;
}

TEST(UpdatePlanValidation, TakesTheDisplayNameFromTheUninstallManifestWhenThereIsOne) {
  PlanLayout layout;
  const std::string manifestPath = u8(layout.root / ".hollowmere-uninstall.json");
  ASSERT_TRUE(writeUninstallManifest(nativeFileSystem(), manifestPath, manifestFor(layout, "stable",
                                                                                   "Marsh Registered")));
  PlanPathTrust trust;
  auto check = layout.validate(trust);
  ASSERT_TRUE(check) << errorName(check.error());
  EXPECT_EQ(check->display_name, "Marsh Registered");
  EXPECT_TRUE(check->from_uninstall_manifest);

  // A manifest of another channel of the same identifier is refused.
  ASSERT_TRUE(writeUninstallManifest(nativeFileSystem(), manifestPath, manifestFor(layout, "canary",
                                                                                   "Marsh Registered")));
  PlanPathTrust otherTrust;
  auto other = layout.validate(otherTrust);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error::InvalidUpdateIdentity) << errorName(other.error());
}

}  // namespace
}  // namespace hm
