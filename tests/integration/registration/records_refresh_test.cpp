// The install records brought back or refreshed without touching the application: the
// bundle's manager bootstrapping them, and the two registration refreshes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/integration/uninstall_fixture.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

class Records : public UninstallTest {
 protected:
  nlohmann::json manifest() const { return nlohmann::json::parse(readFileBytes(manifestPath())); }
  // The manifest with its nonce left out, for "only the nonce changed".
  nlohmann::json manifestWithoutNonce() const {
    nlohmann::json document = manifest();
    document.erase("install_nonce");
    return document;
  }
  void expectRefreshed(const std::string& oldNonce, const nlohmann::json& oldRest) const {
    ASSERT_TRUE(fs::is_regular_file(manifestPath()));
    EXPECT_NE(manifestNonce(), oldNonce);
    EXPECT_EQ(manifestNonce().size(), 32u);
    EXPECT_EQ(manifestWithoutNonce(), oldRest);
    EXPECT_TRUE(registryEntryExists());
    EXPECT_EQ(readFileBytes(uninstallExe()), readFileBytes(bundledManager()));
  }
  void forgetRecords() {
    fs::remove(uninstallExe());
    fs::remove(manifestPath());
    removeRegistryEntry();
    for (const auto& shortcut : installedShortcuts) fs::remove(shortcut);
    ASSERT_FALSE(registryEntryExists());
  }
};

TEST_F(Records, BootstrapFromTheBundleRecreatesMissingRecords) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string oldNonce = manifestNonce();
  ASSERT_NO_FATAL_FAILURE(forgetRecords());

  RunResult run = runManagerAt(bundledManager(), {L"--bootstrap-install", installRoot().wstring(), L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(readFileBytes(uninstallExe()), readFileBytes(bundledManager()));
  ASSERT_TRUE(fs::is_regular_file(manifestPath()));
  EXPECT_NE(manifestNonce(), oldNonce);
  EXPECT_EQ(manifest().value("identifier", ""), identifier);
  EXPECT_EQ(manifest().value("name", ""), "Test App");
  EXPECT_EQ(shortcuts(), installedShortcuts);
  for (const auto& shortcut : installedShortcuts) EXPECT_TRUE(fs::is_regular_file(shortcut)) << shortcut;
  EXPECT_TRUE(registryEntryExists());

  // And the bootstrapped records uninstall as well as the installer's.
  RunResult uninstall = runManager({L"--uninstall", L"--quiet", L"--delete-data"});
  ASSERT_EQ(uninstall.exitCode, 0u) << uninstall.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(installRoot()); }));
  EXPECT_TRUE(cleanupFinished());
}

// The installer names shortcuts after the package's name, a bootstrap after the bundle's
// displayName. Records lost, a displayName set and the real launcher started: the
// bootstrap replaces the installer's pair, and an uninstall leaves no shortcut of either
// name (also one made before such pairs were replaced).
TEST_F(Records, ShortcutsOfBothNamesGoWhicheverRouteMadeThem) {
  ASSERT_NO_FATAL_FAILURE(install());
  fs::remove(uninstallExe());
  fs::remove(manifestPath());
  writeFileBytes(appDir() / "Resources" / "version.json",
                 "{\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel +
                     "\",\"version\":\"1.0.0\",\"hash\":\"h1.0.0\",\"name\":\"Test App\",\"displayName\":\"Shown Name\"}");
  fs::copy_file(binDir() / "launcher.exe", appDir() / "bin" / "launcher.exe", fs::copy_options::overwrite_existing);
  RunResult launched = runManagerAt(appDir() / "bin" / "launcher.exe", {});
  ASSERT_TRUE(fs::is_regular_file(manifestPath())) << launched.err;
  EXPECT_EQ(manifest().value("name", ""), "Shown Name");
  const std::vector<fs::path> bootstrapped = shortcuts();
  for (const auto& shortcut : bootstrapped) EXPECT_TRUE(fs::is_regular_file(shortcut)) << shortcut;
  for (const auto& shortcut : installedShortcuts) EXPECT_FALSE(fs::exists(shortcut)) << shortcut;

  // A pair left under the installer's name by an earlier version of this program.
  for (std::size_t i = 0; i < 2; ++i) fs::copy_file(bootstrapped[i], installedShortcuts[i]);
  RunResult run = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  for (const auto& shortcut : installedShortcuts) EXPECT_FALSE(fs::exists(shortcut)) << shortcut;
  for (const auto& shortcut : bootstrapped) EXPECT_FALSE(fs::exists(shortcut)) << shortcut;
  EXPECT_TRUE(eventually([&] { return !fs::exists(uninstallExe()) && !fs::exists(manifestPath()); }));
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
}

TEST_F(Records, BootstrapIsRefusedFromTheWrongCopyOrForAnotherRoot) {
  ASSERT_NO_FATAL_FAILURE(install());
  struct Case {
    const char* label;
    fs::path program;
    std::wstring root;
  };
  const Case cases[] = {
      {"installed copy", uninstallExe(), installRoot().wstring()},
      {"relative root", bundledManager(), widen(channel)},
      {"another root", bundledManager(), (local / identifier / "canary").wstring()},
  };
  std::string before = readFileBytes(manifestPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult run = runManagerAt(c.program, {L"--bootstrap-install", c.root, L"--quiet"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_TRUE(containsText(run.err,
                             "Bootstrap install failed during windows: validate requested root: InvalidUninstallLocation"));
  }
  EXPECT_EQ(readFileBytes(manifestPath()), before);
}

// `document` followed by spaces up to `size` bytes.
std::string padded(std::string document, std::size_t size) {
  document.resize(size, ' ');
  return document;
}

TEST_F(Records, BootstrapReadsTheBundleVersionMetadata) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string id = "\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel + "\",\"version\":\"1.0.0\"";
  struct Case {
    const char* label;
    std::string document;
    const char* outcome;  // nullptr: success
    const char* shownName;
  };
  const Case cases[] = {
      {"display name null", "{" + id + ",\"name\":\"Plain\",\"displayName\":null,\"extra\":[1]}", nullptr, "Plain"},
      {"display name wins", "{" + id + ",\"name\":\"Plain\",\"displayName\":\"Shown Name\"}", nullptr, "Shown Name"},
      {"empty display name", "{" + id + ",\"name\":\"Plain\",\"displayName\":\"\"}", "InvalidInstalledIdentity", ""},
      {"no name", "{" + id + ",\"displayName\":\"Shown\"}", "MissingField", ""},
      {"unknown channel",
       "{\"identifier\":\"" + identifier + "\",\"channel\":\"beta\",\"version\":\"1\",\"name\":\"N\"}",
       "InvalidInstalledIdentity", ""},
      {"repeated key", "{" + id + ",\"name\":\"A\",\"name\":\"B\"}", "DuplicateField", ""},
      {"not an object", "[\"" + identifier + "\"]", "UnexpectedToken", ""},
      // The document may fill the whole 1 MiB, but not one byte more.
      {"exactly the limit", padded("{" + id + ",\"name\":\"Padded\"}", 0x100000), nullptr, "Padded"},
      {"one byte over the limit", padded("{" + id + ",\"name\":\"Padded\"}", 0x100001), "StreamTooLong", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFileBytes(appDir() / "Resources" / "version.json", c.document);
    RunResult run = runManagerAt(bundledManager(), {L"--bootstrap-install", installRoot().wstring(), L"--quiet"});
    if (c.outcome == nullptr) {
      EXPECT_EQ(run.exitCode, 0u) << run.err;
      EXPECT_EQ(manifest().value("name", ""), c.shownName);
    } else {
      EXPECT_EQ(run.exitCode, 1u);
      EXPECT_TRUE(containsText(run.err, std::string("Bootstrap install failed during windows: read version metadata: ") +
                                            c.outcome));
    }
  }
}

TEST_F(Records, RefreshAsTheInstalledManagerWritesANewNonceAndRegistersAgain) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string oldNonce = manifestNonce();
  nlohmann::json oldRest = manifestWithoutNonce();
  ASSERT_EQ(oldRest["install_root_name"], channel);
  ASSERT_EQ(oldRest["data_path_versions"], nlohmann::json::array({1}));
  // An older manifest without the root's name gets it from the install root.
  nlohmann::json older = manifest();
  older["install_root_name"] = nullptr;
  older["data_path_versions"] = nullptr;
  writeFileBytes(manifestPath(), older.dump(2));
  removeRegistryEntry();

  RunResult run = runManager({L"--refresh-registration", L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectRefreshed(oldNonce, oldRest);

  // A root name the manifest already holds is kept, even one that is not the leaf.
  nlohmann::json named = manifest();
  named["install_root_name"] = "Custom Root";
  writeFileBytes(manifestPath(), named.dump(2));
  RunResult again = runManager({L"--refresh-registration"});
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_EQ(manifest()["install_root_name"], "Custom Root");
  EXPECT_NE(manifestNonce(), named["install_nonce"].get<std::string>());
}

TEST_F(Records, AFailedRefreshRegistersTheOldRecordsAgainOnlyAsTheBundleCopy) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string before = readFileBytes(manifestPath());
  struct Case {
    const char* label;
    fs::path program;
    bool registeredAgain;
  };
  const Case cases[] = {{"installed manager", uninstallExe(), false}, {"bundle copy", bundledManager(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    removeRegistryEntry();
    // Held open without delete sharing, the manifest cannot be replaced.
    HANDLE held = CreateFileW(manifestPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunResult run = runManagerAt(c.program, {L"--refresh-registration"});
    CloseHandle(held);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_EQ(readFileBytes(manifestPath()), before);
    // As the bundle's copy the old records are put back, registry entry included; as
    // "uninstall.exe" nothing is rolled back.
    EXPECT_EQ(registryEntryExists(), c.registeredAgain);
  }
}

TEST_F(Records, RefreshAsTheBundleCopyPutsTheManagerBackFirst) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string oldNonce = manifestNonce();
  nlohmann::json oldRest = manifestWithoutNonce();
  fs::remove(uninstallExe());

  RunResult run = runManagerAt(bundledManager(), {L"--refresh-registration"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectRefreshed(oldNonce, oldRest);
}

// What a manager copy and a manifest write cut off before their renames leave beside
// "uninstall.exe" and the manifest goes with the next refresh; a file of the running
// application's (16 hexadecimal digits, its own writer's name, say) stays.
TEST_F(Records, ARefreshTakesWhatCutCopiesAndManifestWritesLeft) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path cutCopy = installRoot() / "uninstall.exe.tmp-4120-1";
  const fs::path cutManifest = installRoot() / ".hollowmere-uninstall.json.0123456789abcdef";
  const fs::path applications = installRoot() / "fedcba9876543210";
  writeFileBytes(cutCopy, "MZ half");
  writeFileBytes(cutManifest, "{\n  \"schema_version\"");
  writeFileBytes(applications, "the application's");

  RunResult run = runManagerAt(bundledManager(), {L"--refresh-registration"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_FALSE(fs::exists(cutCopy));
  EXPECT_FALSE(fs::exists(cutManifest));
  EXPECT_EQ(readFileBytes(applications), "the application's");
}

TEST_F(Records, RefreshAfterAnUpdateRunsFromItsTemporaryCopyAndDeletesIt) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string oldNonce = manifestNonce();
  nlohmann::json oldRest = manifestWithoutNonce();
  fs::path copy = temp / "hollowmere-uninstall-refresh-0123456789abcdef0123456789abcdef.exe";
  fs::copy_file(uninstallExe(), copy);
  fs::remove(uninstallExe());

  RunResult run = runManagerAt(copy, {L"--refresh-registration-from-update", installRoot().wstring(), L"--quiet"});
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  expectRefreshed(oldNonce, oldRest);
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
}

TEST_F(Records, RefreshAfterAnUpdateRefusesOtherCopiesAndRootsAndKeepsTheCopy) {
  ASSERT_NO_FATAL_FAILURE(install());
  std::string before = readFileBytes(manifestPath());
  const std::string digits = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    fs::path copy;
    std::wstring root;
  };
  const Case cases[] = {
      {"uppercase digit", temp / "hollowmere-uninstall-refresh-0123456789ABCDEF0123456789abcdef.exe",
       installRoot().wstring()},
      {"subfolder", temp / "sub" / ("hollowmere-uninstall-refresh-" + digits + ".exe"), installRoot().wstring()},
      {"trailing separator", temp / ("hollowmere-uninstall-refresh-" + digits + ".exe"),
       installRoot().wstring() + L"\\"},
      {"dot component", temp / ("hollowmere-uninstall-refresh-" + digits + ".exe"),
       (installRoot() / "." ).wstring()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(c.copy.parent_path());
    fs::copy_file(uninstallExe(), c.copy, fs::copy_options::overwrite_existing);
    RunResult run = runManagerAt(c.copy, {L"--refresh-registration-from-update", c.root, L"--quiet"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_TRUE(containsText(run.err, "error: InvalidUninstallLocation"));
    EXPECT_TRUE(fs::exists(c.copy));
    fs::remove(c.copy);
  }
  EXPECT_EQ(readFileBytes(manifestPath()), before);
}

}  // namespace
}  // namespace hm::test
