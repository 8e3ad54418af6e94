/*
 * Runs prepareChildEnvironment on bundles written to a scratch folder and then reads back the
 * EnvironmentMap it edited. Each test picks a root folder name and the text of version.json, seeds
 * the map where inherited values matter, and makes the call. The call has two results, the edited
 * map and an optional install root, and they can differ: variables may be set although no root is
 * returned. No process is started here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/child_environment.h"
#include "tests/support/test_support.h"

namespace {

using namespace hm::launcher;
namespace fs = std::filesystem;

// A bundle at <scratch>\<identifier>\<root>\app\<bin> with the given version.json.
struct Bundle {
  std::string folder;
  std::string exe;
};

Bundle makeBundle(const std::string& root, const std::string& version, const std::string& bin = "bin") {
  // The identifier folder is fixed to X, so a version.json has to name X as its identifier for a
  // root to be derived.
  const fs::path base = hm::test::makeScratchDir("launcher-env") / "X" / root / "app";
  fs::create_directories(base / bin);
  fs::create_directories(base / "Resources");
  // Written as given, so a test can pass broken JSON.
  hm::test::writeFileBytes(base / "Resources" / "version.json", version);
  const std::string folder = hm::test::narrow((base / bin).wstring());
  // The executable path is text alone; no file is created there.
  return {folder, folder + "\\launcher.exe"};
}

std::size_t countNamed(const EnvironmentMap& env, std::string_view name) {
  std::size_t n = 0;
  // Two entries that differ in case alone count as 2 here, a duplicate that a single get would
  // hide.
  for (const auto& e : env.entries()) n += environmentNamesEqual(e.name, name) ? 1 : 0;
  return n;
}

const std::string kStable = R"({"identifier":"X","channel":"stable","name":"Sample App"})";

TEST(ChildEnvironment, ReplacesInheritedLauncherVariablesWhateverTheirCase) {
  const Bundle b = makeBundle("stable", kStable);
  EnvironmentMap env;
  env.set("hollowmere_launcher_pid", "1");
  env.set("Hollowmere_Install_Root_Name", "evil");
  env.set("PATH", "C:\\Windows");
  env.set("icu_data", "elsewhere");
  auto root = prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Bun, 4242);
  ASSERT_TRUE(root);
  // The root is the launcher folder without its last eight characters, \app\bin.
  EXPECT_EQ(*root, b.folder.substr(0, b.folder.size() - std::string("\\app\\bin").size()));
  EXPECT_EQ(countNamed(env, "HOLLOWMERE_LAUNCHER_PID"), 1u);
  EXPECT_EQ(env.get("HOLLOWMERE_LAUNCHER_PID"), "4242");
  EXPECT_EQ(countNamed(env, "HOLLOWMERE_INSTALL_ROOT_NAME"), 1u);
  EXPECT_EQ(env.get("HOLLOWMERE_INSTALL_ROOT_NAME"), "stable");
  EXPECT_EQ(env.get("ICU_DATA"), b.folder);
  EXPECT_EQ(countNamed(env, "ICU_DATA"), 1u);
  EXPECT_EQ(env.get("PATH"), "C:\\Windows");
  // The call was made for Bun, so the Marshfinch variables stay unset.
  EXPECT_FALSE(env.get("MARSHFINCH_HOLLOWMERE_DIST"));
  for (const auto& e : env.entries()) {
    if (environmentNamesEqual(e.name, "HOLLOWMERE_LAUNCHER_PID")) {
      // The entry left over must carry the upper-case spelling, not the inherited lower-case one.
      EXPECT_EQ(e.name, "HOLLOWMERE_LAUNCHER_PID");
    }
  }
}

TEST(ChildEnvironment, RootNameFallsBackToTheChannel) {
  struct Case {
    const char* root;
    const char* bin;
    bool derived;
    const char* name;
  };
  // In the rows that derive no root, the name comes from the channel in version.json. For per%cent
  // the call returns nothing, yet the variable is set to stable.
  const Case cases[] = {
      {"custom-root", "bin", true, "custom-root"},
      {"stable", "Bin", false, "stable"},
      {"ends-in-dot.", "bin", false, "stable"},
      {"per%cent", "bin", false, "stable"},
  };
  for (const auto& c : cases) {
    const Bundle b = makeBundle(c.root, kStable, c.bin);
    EnvironmentMap env;
    auto root = prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Kel, 1);
    EXPECT_EQ(root.has_value(), c.derived) << c.root;
    EXPECT_EQ(env.get("HOLLOWMERE_INSTALL_ROOT_NAME"), c.name) << c.root;
  }
}

TEST(ChildEnvironment, UnusableVersionMetadataSetsNoRootName) {
  // An unknown channel, unparsable text and a missing identifier each leave no name to fall back
  // on.
  for (const char* version : {R"({"identifier":"X","channel":"nightly"})", "not json", R"({"channel":"stable"})"}) {
    const Bundle b = makeBundle("stable", version);
    EnvironmentMap env;
    // Seeded so that the check below shows the inherited value is removed rather than left in
    // place.
    env.set("HOLLOWMERE_INSTALL_ROOT_NAME", "inherited");
    EXPECT_FALSE(prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Bun, 1)) << version;
    EXPECT_FALSE(env.get("HOLLOWMERE_INSTALL_ROOT_NAME")) << version;
    // ICU_DATA comes from the folder, so bad metadata does not affect it.
    EXPECT_EQ(env.get("ICU_DATA"), b.folder);
  }
}

TEST(ChildEnvironment, MarshfinchVariablesOnlyForThatKind) {
  // The extra array member must not stop the other fields from being read.
  const Bundle b = makeBundle("stable", R"({"identifier":"X","channel":"stable","name":"Sample App","x":[1]})");
  EnvironmentMap env;
  prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Marshfinch, 1);
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_DIST"), b.folder);
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_NAME"), "Sample App");
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_IDENTIFIER"), "X");
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_CHANNEL"), "stable");
}

TEST(ChildEnvironment, MarshfinchValuesAreSkippedOneByOne) {
  // Strict parsing fails here, so only the untyped read supplies values.
  const Bundle b = makeBundle("stable", R"({"identifier":"a\u0000PATH=C:\\evil","name":7,"channel":"nightly"})");
  EnvironmentMap env;
  prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Marshfinch, 1);
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_DIST"), b.folder);
  // The identifier decodes to text with a NUL inside, the name is a number and the channel is
  // unknown, so each is left out while DIST is still set.
  EXPECT_FALSE(env.get("MARSHFINCH_HOLLOWMERE_IDENTIFIER"));
  EXPECT_FALSE(env.get("MARSHFINCH_HOLLOWMERE_NAME"));
  EXPECT_FALSE(env.get("MARSHFINCH_HOLLOWMERE_CHANNEL"));
  auto block = env.toBlock();
  ASSERT_TRUE(block);
  // Entries in a Windows environment block end with a NUL. Had the identifier been copied whole,
  // the text after its NUL would have become a PATH entry of its own.
  EXPECT_EQ(block->find(L"PATH=C:\\evil"), std::wstring::npos);
}

TEST(ChildEnvironment, LargeVersionMetadataStillGivesTheRootButNotTheUntypedValues) {
  // The padding takes the document past 20000 bytes, which the root lookup still accepts but the
  // read behind the NAME value does not.
  std::string version = R"({"identifier":"X","channel":"stable","name":"N","pad":")" + std::string(20000, 'p') + "\"}";
  const Bundle b = makeBundle("stable", version);
  EnvironmentMap env;
  EXPECT_TRUE(prepareChildEnvironment(env, b.folder, b.exe, MainProcessKind::Marshfinch, 1));
  EXPECT_EQ(env.get("HOLLOWMERE_INSTALL_ROOT_NAME"), "stable");
  EXPECT_EQ(env.get("MARSHFINCH_HOLLOWMERE_DIST"), b.folder);
  EXPECT_FALSE(env.get("MARSHFINCH_HOLLOWMERE_NAME"));
}

}  // namespace
