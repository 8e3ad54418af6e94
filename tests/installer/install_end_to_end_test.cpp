// The installer's main job, end to end: a package started without arguments installs its
// bundle, records the recipe, integrates with Windows and starts the application.
#include <nlohmann/json.hpp>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/native_files.h"
#include "tests/installer/install_fixture.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

// The recipe in self-extraction rebuilds the archive's exact tar bytes from "app".
void expectRecipeRebuilds(const fs::path& recipePath, const fs::path& app, const std::string& tar) {
  auto recipe = parseRecipe(readFileBytes(recipePath));
  ASSERT_TRUE(recipe) << errorName(recipe.error());
  FileSystem& files = nativeFileSystem();
  auto root = openDirectoryOwned(files, FileHandle{}, narrow(app.wstring()));
  ASSERT_TRUE(root) << errorName(root.error());
  std::string rebuilt;
  StringWriter writer(rebuilt);
  auto status = rebuildArchive(files, recipe->recipe, root->get(), writer);
  ASSERT_TRUE(status) << errorName(status.error());
  EXPECT_TRUE(rebuilt == tar) << "rebuilt " << rebuilt.size() << " bytes, archive has " << tar.size();
}

void expectNoLeftovers(const fs::path& root) {
  EXPECT_FALSE(fs::exists(root / "app.previous"));
  EXPECT_FALSE(fs::exists(root / "self-extraction.partial"));
  EXPECT_FALSE(fs::exists(root / "self-extraction.previous"));
}

class InstallEndToEnd : public InstallTest {};

TEST_F(InstallEndToEnd, EmbeddedPackageInstallsIntegratesAndStarts) {
  showProgress = true;  // the dialog closes itself (auto-close)
  const std::string tar = bundleTar("1.0.0");
  fs::path program = writeEmbeddedPackage(zstdCompress(tar), "abc_DEF-1");
  RunResult run = runInstaller(program);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(containsText(run.err, "Self-extracting archive found at offset " +
                                        std::to_string(extractorBytes().size() + 22 +
                                                       metadataJson(identifier, name, channel, "abc_DEF-1", true).size())));
  EXPECT_TRUE(containsText(run.err, "Installation completed successfully!"));

  const fs::path root = installRoot();
  EXPECT_TRUE(fs::is_regular_file(root / "app" / "bin" / "launcher.exe"));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(fs::is_regular_file(root / "uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(root / ".hollowmere-prepare.lock"));
  ASSERT_TRUE(fs::is_regular_file(root / ".hollowmere-uninstall.json"));
  expectNoLeftovers(root);
  // The self-extraction folder holds the recipe named after the build hash, and only it.
  std::vector<std::string> selfExtraction;
  for (const auto& entry : fs::directory_iterator(root / "self-extraction")) {
    selfExtraction.push_back(narrow(entry.path().filename().wstring()));
  }
  EXPECT_EQ(selfExtraction, std::vector<std::string>{"abc_DEF-1.recipe.json"});
  expectRecipeRebuilds(root / "self-extraction" / "abc_DEF-1.recipe.json", root / "app", tar);

  // Windows integration: the manifest's shortcuts exist, the registry entry points at the
  // installed copy.
  auto manifest = nlohmann::json::parse(readFileBytes(root / ".hollowmere-uninstall.json"));
  EXPECT_EQ(manifest.value("identifier", ""), identifier);
  for (const char* key : {"desktop_shortcut", "start_menu_shortcut"}) {
    ASSERT_TRUE(manifest.contains(key) && manifest[key].is_string()) << key;
    EXPECT_TRUE(fs::exists(widen(manifest[key].get<std::string>()))) << manifest[key];
  }
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"UninstallString", L"/reg:64"});
  EXPECT_EQ(query.exitCode, 0u) << query.out << query.err;
  EXPECT_TRUE(containsText(query.out, "uninstall.exe"));

  // The launcher is started with its own path as its only argument.
  std::string launched = waitForLaunch();
  ASSERT_FALSE(launched.empty()) << "the installed launcher was not started";
  EXPECT_TRUE(containsText(launched, "\\app\\bin\\launcher.exe"));
}

// Both adjacent layouts, and the two files chosen independently.
TEST_F(InstallEndToEnd, AdjacentLayoutsInstall) {
  struct Layout {
    const char* label;
    const char* metadataFolder;
    const char* archiveFolder;
  };
  const Layout layouts[] = {
      {"both in .installer", ".installer", ".installer"},
      {"both beside the program", "", ""},
      {"metadata in .installer, archive beside", ".installer", ""},
  };
  const std::string baseIdentifier = identifier;
  int index = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    identifier = baseIdentifier + ".l" + std::to_string(index);
    fs::path folder = packages / ("layout" + std::to_string(index++));
    fs::create_directories(folder / ".installer");
    const std::string tar = bundleTar("2.0.0");
    // A stem that keeps its first extension.
    writeFileBytes(folder / "App.setup.exe", extractorBytes());
    std::string metadata = "{\"identifier\":\"" + identifier + "\",\"name\":\"" + name +
                           "\",\"channel\":\"stable\",\"install_root_name\":null,\"showProgress\":false,"
                           "\"extra\":{\"ignored\":[1,2]}}";
    writeFileBytes(folder / layout.metadataFolder / "App.setup.metadata.json", metadata);
    writeFileBytes(folder / layout.archiveFolder / "App.setup.tar.zst", zstdCompress(tar));

    RunResult run = runInstaller(folder / "App.setup.exe");
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_TRUE(containsText(run.err, "Found adjacent archive file: "));
    EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
    // Without a hash the recipe is "current.recipe.json".
    expectRecipeRebuilds(installRoot() / "self-extraction" / "current.recipe.json", appDir(), tar);
    expectNoLeftovers(installRoot());
    removeRegistryEntry();
  }
}

// Files planted beside a program that carries its own package change nothing.
TEST_F(InstallEndToEnd, EmbeddedPackageWinsOverAdjacentFiles) {
  fs::path program = writeEmbeddedPackage(zstdCompress(bundleTar("3.0.0")), {});
  const std::string planted = identifier + ".planted";
  fs::create_directories(packages / ".installer");
  writeFileBytes(packages / ".installer" / "Setup.metadata.json",
                 "{\"identifier\":\"" + planted + "\",\"name\":\"" + name + "\",\"channel\":\"stable\"}");
  writeFileBytes(packages / ".installer" / "Setup.tar.zst", zstdCompress(bundleTar("6.6.6")));

  RunResult run = runInstaller(program);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_FALSE(containsText(run.err, "Found adjacent archive file"));
  EXPECT_EQ(installedNotes(), "notes of version 3.0.0\n");
  EXPECT_FALSE(fs::exists(local / planted));
}

// The content checksum is checked when the frame carries one; a frame without one installs.
TEST_F(InstallEndToEnd, FrameWithoutContentChecksumInstalls) {
  const std::string tar = bundleTar("4.0.0");
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(tar, CompressOptions{.checksum = false}), "b4"));
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 4.0.0\n");
  expectRecipeRebuilds(installRoot() / "self-extraction" / "b4.recipe.json", appDir(), tar);
}

TEST_F(InstallEndToEnd, SecondVersionReplacesTheFirst) {
  installVersion("1.0.0");
  ASSERT_TRUE(fs::exists(installRoot() / "self-extraction" / "build1_0_0.recipe.json"));
  installVersion("2.0.0");
  EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
  EXPECT_TRUE(fs::exists(installRoot() / "self-extraction" / "build2_0_0.recipe.json"));
  EXPECT_FALSE(fs::exists(installRoot() / "self-extraction" / "build1_0_0.recipe.json"));
  expectNoLeftovers(installRoot());
  EXPECT_TRUE(fs::is_regular_file(installRoot() / "uninstall.exe"));
}

// A launcher that cannot be started costs the install nothing, and the warning carries the
// step and the Win32 code of the failed start.
TEST_F(InstallEndToEnd, ALauncherThatCannotStartIsReportedWithItsCode) {
  std::string bundleName = name;
  std::erase(bundleName, ' ');
  std::vector<TarMember> members = sampleBundle(bundleName, identifier, channel, "1.0.0");
  for (TarMember& member : members) {
    if (member.path.ends_with("/bin/launcher.exe")) member.content = "not a program";
  }
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(makeTar(members)), "b1"));
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(containsText(run.err, "Installation completed successfully!"));
  // ERROR_BAD_EXE_FORMAT
  EXPECT_TRUE(containsText(run.err, "Warning: The application was installed, but it could not be "
                                    "launched: error.SpawnFailed step=create win32=193"))
      << run.err;
}

// The file index of `path` (two names of one file share it).
std::uint64_t fileIndexOf(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return known ? (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) : 0;
}

// "tar -cf app.tar ./App" writes every name with "./", a hard link's target name too (and
// folder names with their trailing '/'): such an archive installs with its link, and its
// recipe rebuilds the archive's own bytes.
TEST_F(InstallEndToEnd, AnArchiveOfDotSlashAppWithAHardLinkInstalls) {
  std::string bundleName = name;
  std::erase(bundleName, ' ');
  std::vector<TarMember> members = sampleBundle(bundleName, identifier, channel, "1.0.0");
  members.push_back({bundleName + "/Resources/data/notes-link.txt", '1', {}, bundleName + "/Resources/data/notes.txt"});
  for (TarMember& member : members) {
    member.path = "./" + member.path + (member.type == '5' ? "/" : "");
    if (!member.linkName.empty()) member.linkName = "./" + member.linkName;
  }
  const std::string tar = makeTar(members);
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(tar), "dot1"));
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const fs::path data = appDir() / "Resources" / "data";
  EXPECT_EQ(readFileBytes(data / "notes-link.txt"), "notes of version 1.0.0\n");
  EXPECT_NE(fileIndexOf(data / "notes.txt"), 0u);
  EXPECT_EQ(fileIndexOf(data / "notes-link.txt"), fileIndexOf(data / "notes.txt")) << "one file under two names";
  expectRecipeRebuilds(installRoot() / "self-extraction" / "dot1.recipe.json", appDir(), tar);
}

// A program without any payload is reported as an incomplete package.
TEST_F(InstallEndToEnd, ProgramWithoutPayloadIsAnIncompletePackage) {
  writeFileBytes(packages / "Setup.exe", extractorBytes());
  writeFileBytes(packages / "Setup.tar.zst", zstdCompress(bundleTar("1.0.0")));  // no metadata: ignored
  RunResult run = runInstaller(packages / "Setup.exe");
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "DEBUG: No metadata marker found at all"));
  EXPECT_TRUE(containsText(run.err, "error: InvalidInstaller"));
  EXPECT_FALSE(fs::exists(local / identifier));
}

}  // namespace
}  // namespace hm::test
