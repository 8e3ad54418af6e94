/*
 * Gives each test its own folder tree and application identifier, packs a sample bundle into an
 * installer program, runs it against that tree and reads back what it left. SetUp fills the path
 * members and the identifier that the other methods build on, so it has to run first.
 * installVersion is the full path: bundleTar, compression, writeEmbeddedPackage, then runInstaller
 * with the environment from installerOptions.
 */
#include "tests/installer/install_fixture.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace hm::test {
namespace fs = std::filesystem;

void InstallTest::SetUp() {
  static std::atomic<unsigned> counter{0};
  scratch = makeScratchDir("install");
  // Local lies beside the profile, not under its AppData, so code that derives it from USERPROFILE
  // instead of reading LOCALAPPDATA ends up in a different folder.
  local = scratch / "Local";
  profile = scratch / "profile";
  roaming = profile / "AppData" / "Roaming";
  temp = scratch / "Temp";
  packages = scratch / "Downloads";
  for (const fs::path& dir : {local, roaming, profile / "Desktop", temp, packages}) fs::create_directories(dir);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  identifier = "com.hmtest." + std::string(info->name()) + "." + std::to_string(GetCurrentProcessId()) + "." +
               std::to_string(counter++) + "." + std::to_string(GetTickCount64() % 100000);
  // Parameterized tests have names such as "Installs/0". The identifier becomes one folder level
  // in installRoot, where a slash would split it in two.
  for (char& c : identifier) {
    if (c == '/') c = '.';
  }
}

void InstallTest::TearDown() {
  // The key is built from identifier and channel as they stand now, so a test that changes either
  // after installing leaves the earlier key behind.
  removeRegistryEntry();
  std::error_code ec;
  // With an error code the removal does not throw, so a file still held open leaves the folder
  // behind without failing the test.
  fs::remove_all(scratch, ec);
}

RunOptions InstallTest::installerOptions() const {
  RunOptions options;
  options.environment[L"LOCALAPPDATA"] = local.wstring();
  options.environment[L"USERPROFILE"] = profile.wstring();
  options.environment[L"APPDATA"] = roaming.wstring();
  options.environment[L"TEMP"] = temp.wstring();
  // Windows looks at TMP before TEMP when asked for the temporary path, so both must point into
  // the scratch folder.
  options.environment[L"TMP"] = temp.wstring();
  options.environment[L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE"] = L"1";
  options.workingDirectory = packages;
  return options;
}

RunResult InstallTest::runInstaller(const fs::path& program) const {
  return runProgram(program, {}, installerOptions());
}

std::string InstallTest::bundleTar(std::string_view versionTag) const {
  TarMember root;
  std::string bundleName = name;
  // "Test App" on channel "canary" gives "TestApp-canary". The installer looks for this exact
  // top-level folder and reports FileNotFound when the suffix is missing.
  std::erase(bundleName, ' ');
  if (channel != "stable") bundleName += "-" + channel;
  return makeTar(sampleBundle(bundleName, identifier, channel, versionTag));
}

fs::path InstallTest::writeEmbeddedPackage(std::string_view archive, std::string_view hash,
                                           std::string_view fileName) const {
  fs::path program = packages / fileName;
  writeFileBytes(program, embeddedPackage(metadataJson(identifier, name, channel, hash, showProgress), archive));
  return program;
}

void InstallTest::installVersion(std::string_view versionTag) {
  fs::path program =
      writeEmbeddedPackage(zstdCompress(bundleTar(versionTag)), buildHash(versionTag));
  RunResult run = runInstaller(program);
  // A failed ASSERT only returns from this function; the calling test runs on unless it checks for
  // a fatal failure itself.
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  ASSERT_TRUE(containsText(run.err, "Installation completed successfully!"));
}

std::string InstallTest::buildHash(std::string_view versionTag) {
  std::string hash = "build" + std::string(versionTag);
  std::replace(hash.begin(), hash.end(), '.', '_');
  return hash;
}

std::string InstallTest::installedNotes() const {
  std::error_code ec;
  if (!fs::exists(appDir() / "Resources" / "data" / "notes.txt", ec)) return {};
  return readFileBytes(appDir() / "Resources" / "data" / "notes.txt");
}

std::string InstallTest::waitForLaunch() const {
  // 600 rounds of 50 ms make about 30 seconds.
  for (int i = 0; i < 600; ++i) {
    std::error_code ec;
    if (fs::exists(launchedMarker(), ec)) {
      // A second launch renames its note over the first one's: for that moment the name
      // cannot be opened, so a failed read is tried again like a missing note.
      try {
        return readFileBytes(launchedMarker());
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Registry entries are per identifier and outlive the scratch folder.
void InstallTest::removeRegistryEntry() const {
  // The result is ignored because a test that never installed has no key to delete; /f keeps
  // reg.exe from asking for confirmation.
  runProgram(L"C:\\windows\\system32\\reg.exe", {L"delete", widen(registryKey()), L"/f", L"/reg:64"});
}

std::string InstallTest::registryKey() const {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + identifier + "." + channel;
}

::testing::AssertionResult containsText(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not found in:\n" << text;
}

}  // namespace hm::test
