// A failed install leaves the earlier version working: same files in "app", its recipe
// in "self-extraction", no stage and no set-aside copy behind.
#include <windows.h>

#include <functional>

#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/prepare_lock.h"
#include "tests/installer/install_fixture.h"
#include "tests/support/zstd_frames.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

// Runs the real installer against an application already installed at version 1.0.0 and checks
// that a refused second install changes nothing that matters. The fixture performs the first
// install before each test. A test then prepares one obstacle (a bad archive, bad metadata, a held
// lock or an open file), runs the installer as a separate process, and reads its exit code and its
// error text. The shared check of the installed folder comes last, since it means something only
// after the installer has ended. Tests driven by a table reuse one installation for all their
// rows, so each row relies on the rows before it having left that installation whole.
class InstallFailure : public InstallTest {
 public:
  // The base fixture is set up first because installing a version needs the folders and names it
  // prepares.
  void SetUp() override {
    InstallTest::SetUp();
    installVersion("1.0.0");
  }

  // The notes file carries the version in its text, so reading it tells an untouched "app" from a
  // replaced one, which the launcher's mere presence could not. All checks are EXPECTs: one run
  // reports everything that differs.
  void expectFirstVersionIntact() {
    EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
    EXPECT_TRUE(fs::is_regular_file(appDir() / "bin" / "launcher.exe"));
    EXPECT_TRUE(fs::exists(installRoot() / "self-extraction" / "build1_0_0.recipe.json"));
    EXPECT_FALSE(fs::exists(installRoot() / "self-extraction.partial"));
    EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
  }

  // The top-level folder an archive must have to be accepted: the name without its spaces, so
  // "Test App" gives "TestApp".
  std::string bundleRoot() const {
    std::string root = name;
    std::erase(root, ' ');
    return root;
  }
};

TEST_F(InstallFailure, BadArchivesAreRefused) {
  struct Case {
    const char* label;
    // Built on demand from the fixture, because the content depends on its identifier and name.
    // The lambdas see the fixture as InstallFailure&, not as the test's own class, so the members
    // they use must be public; protected ones would not compile here.
    std::function<std::string(InstallFailure&)> archive;
    // Becomes the recipe's file name ("b2" gives "b2.recipe.json"), which is why the last row
    // pairs a good archive with a bad hash.
    std::string hash;
    const char* error;
  };
  const Case cases[] = {
      {"top-level folder of another name",
       [](InstallFailure& t) { return zstdCompress(makeTar(sampleBundle("Other", t.identifier, "stable", "2.0.0"))); },
       "b2", "FileNotFound"},
      {"two top-level folders",
       [](InstallFailure& t) {
         auto members = sampleBundle(t.bundleRoot(), t.identifier, "stable", "2.0.0");
         // Adds a second root through a file path alone, with no folder entry for "Second".
         members.push_back({"Second/file.txt", '0', "x", {}, 0644});
         return zstdCompress(makeTar(members));
       },
       "b2", "MultipleArchiveRoots"},
      {"archive cut in half",
       [](InstallFailure& t) {
         std::string z = zstdCompress(t.bundleTar("2.0.0"));
         // Half of the compressed bytes ends the stream inside the frame, so the data runs out
         // before the frame is complete.
         return z.substr(0, z.size() / 2);
       },
       "b2", "UnexpectedEndOfStream"},
      {"content checksum does not match",
       [](InstallFailure& t) {
         std::string z = zstdCompress(t.bundleTar("2.0.0"));
         // The frame's last byte belongs to its content checksum. XOR with a nonzero value always
         // changes it, and the compressed data before it stays intact, so the checksum alone can
         // give the archive away.
         z.back() = static_cast<char>(z.back() ^ 0x5A);
         return z;
       },
       "b2", "ZstdChecksumMismatch"},
      {"window above 8 MiB",
       [](InstallFailure& t) {
         // A window log of 24 means 2^24 bytes, 16 MiB, twice the limit.
         return zstdCompress(t.bundleTar("2.0.0"), CompressOptions{.level = 3, .checksum = true, .windowLog = 24});
       },
       "b2", "ZstdWindowTooLarge"},
      {"a middle frame declaring a 128 MiB window and 4,000 bytes",
       [](InstallFailure& t) {
         // The wide window sits in the second frame and its declared content is tiny, so looking
         // at the first frame only, or at the content size instead of the window, would let it
         // through.
         return threeFramesWithAWideMiddle(t.bundleTar("2.0.0"), [](const std::string& part) { return zstdCompress(part); });
       },
       "b2", "ZstdWindowTooLarge"},
      {"hash with a dot",
       [](InstallFailure& t) { return zstdCompress(t.bundleTar("2.0.0")); }, "b.2", "InvalidArchiveHash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path program = writeEmbeddedPackage(c.archive(*this), c.hash);
    RunResult run = runInstaller(program);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_TRUE(containsText(run.err, std::string("error: ") + c.error));
    EXPECT_TRUE(containsText(run.err, "Installation failed: The application could not be installed."));
    // Checked inside the loop so that damage is reported under the label of the row that caused
    // it.
    expectFirstVersionIntact();
  }
}

// Archives whose paths Windows takes for one file or folder (letter case folded beyond A-Z
// and over the folders file paths only imply) are refused by name; nothing of them reaches
// "app", which keeps the installed version.
TEST_F(InstallFailure, PathsThatNameOneFileOnWindowsAreRefused) {
  struct Case {
    const char* label;
    std::vector<TarMember> extra;  // below the bundle's top-level folder
    const char* firstSpelling;     // what the extraction made of the first path, had it kept it
  };
  const Case cases[] = {
      {"two folders implied only by file paths",
       {{"Resources/Lib/x.txt", '0', "x"}, {"Resources/lib/y.txt", '0', "y"}}, "Resources/Lib"},
      {"a folder entry and a file below its other spelling", {{"sub", '5'}, {"SUB/f", '0', "f"}}, "sub"},
      {"two folder entries apart only outside A-Z",
       {{"Resources/\xC3\x84", '5'}, {"Resources/\xC3\xA4", '5'}}, "Resources/\xC3\x84"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto members = sampleBundle(bundleRoot(), identifier, "stable", "2.0.0");
    for (TarMember member : c.extra) {
      // Without this prefix the extra paths would form further top-level folders, and the archive
      // would be refused for that instead.
      member.path = bundleRoot() + "/" + member.path;
      if (member.type == '5') member.mode = 0755;
      members.push_back(member);
    }
    RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(makeTar(members)), "b2"));
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_TRUE(containsText(run.err, "error: DuplicateArchivePath"));
    EXPECT_TRUE(containsText(run.err, "Installation failed: The application could not be installed."));
    expectFirstVersionIntact();
    // widen turns the UTF-8 spelling into UTF-16; a path made straight from the narrow string
    // would be read in the process's code page and could miss the folder with the non-ASCII
    // letter.
    EXPECT_FALSE(fs::exists(appDir() / fs::path(widen(c.firstSpelling))));
  }
}

TEST_F(InstallFailure, WrongTopLevelFolderListsTheStage) {
  fs::path program = writeEmbeddedPackage(
      zstdCompress(makeTar(sampleBundle("Other", identifier, "stable", "2.0.0"))), "b2");
  RunResult run = runInstaller(program);
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "ERROR: Source directory does not exist: '"));
  EXPECT_TRUE(containsText(run.err, "  - Other (directory)"));
  expectFirstVersionIntact();
}

TEST_F(InstallFailure, HeldMutexMeansAnotherInstallation) {
  // The result stays in scope until the test ends, so the mutex is still held while the installer
  // runs.
  auto held = acquireInstallMutex(narrow(installRoot().wstring()), 0);
  ASSERT_TRUE(held) << errorName(held.error());
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(bundleTar("2.0.0")), "b2"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "Another installation is already in progress. Close it before trying again."));
  EXPECT_TRUE(containsText(run.err, "error: InstallationAlreadyInProgress"));
  expectFirstVersionIntact();
}

TEST_F(InstallFailure, HeldPrepareLockMeansBusy) {
  FileSystem& files = nativeFileSystem();
  auto root = openDirectoryOwned(files, FileHandle{}, narrow(installRoot().wstring()));
  ASSERT_TRUE(root) << errorName(root.error());
  // Declared after the root handle and therefore destroyed before it; both outlive the installer's
  // run.
  auto lock = acquirePrepareLock(files, root->get());
  ASSERT_TRUE(lock) << errorName(lock.error());
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(bundleTar("2.0.0")), "b2"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InstallationBusy"));
  expectFirstVersionIntact();
}

// A file that another process holds open without sharing cannot be cleared away: the
// install stops with the page that asks to close the application.
TEST_F(InstallFailure, LockedFilesShowTheStillRunningPage) {
  const fs::path held = installRoot() / "self-extraction.partial" / "held.txt";
  fs::create_directories(held.parent_path());
  writeFileBytes(held, "x");
  // A share mode of 0 makes every other open of the file fail, one for deletion included, until
  // the handle is closed.
  HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(bundleTar("2.0.0")), "b2"));
  CloseHandle(handle);
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "The application is still running or its files are locked. Close it and try again."))
      << run.err;
  EXPECT_TRUE(containsText(run.err, "error: FileBusy") || containsText(run.err, "error: AccessDenied") ||
              containsText(run.err, "error: PermissionDenied"));
  // The shared check does not fit here: it demands that "self-extraction.partial" is gone, while
  // the held file keeps that folder in place.
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(fs::exists(installRoot() / "self-extraction" / "build1_0_0.recipe.json"));
  EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
}

// An embedded package whose identifier is no valid folder name is found, then refused
// before any window or file is touched.
TEST_F(InstallFailure, EmbeddedPackageWithAnInvalidIdentifier) {
  // Written by hand so that the fixture's own identifier stays valid and the final check still
  // looks at the version installed during setup.
  const std::string metadata = "{\"identifier\":\"bad:id\",\"name\":\"" + name + "\",\"channel\":\"stable\"}";
  writeFileBytes(packages / "Setup.exe", embeddedPackage(metadata, zstdCompress(bundleTar("2.0.0"))));
  RunResult run = runInstaller(packages / "Setup.exe");
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidInstallIdentity"));
  // Only program entry's own page: the installer opened no window.
  EXPECT_TRUE(containsText(run.err, "Installation failed: The installer package is invalid or could not be read."));
  EXPECT_FALSE(containsText(run.err, "The application could not be installed."));
  expectFirstVersionIntact();
}

// A name that Windows integration would refuse (over 240 bytes) is refused before the
// installed version or its records are touched, and before any window opens.
TEST_F(InstallFailure, ANameIntegrationWouldRefuseChangesNothing) {
  // Both files are read before the run, to be compared byte for byte afterwards.
  const std::string manifest = readFileBytes(installRoot() / ".hollowmere-uninstall.json");
  const std::string manager = readFileBytes(installRoot() / "uninstall.exe");
  // 241 bytes whose bundle folder (the name without spaces) is the installed one's.
  name = "Test" + std::string(234, ' ') + "App";
  RunResult run = runInstaller(writeEmbeddedPackage(zstdCompress(bundleTar("2.0.0")), "b2"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidInstallIdentity")) << run.err;
  EXPECT_FALSE(containsText(run.err, "The application could not be installed.")) << run.err;
  expectFirstVersionIntact();
  EXPECT_EQ(readFileBytes(installRoot() / ".hollowmere-uninstall.json"), manifest);
  EXPECT_EQ(readFileBytes(installRoot() / "uninstall.exe"), manager);
  // Queries the whole key. A rewritten entry would show 234 spaces between the two words, so the
  // single space proves the first install's value is still there.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe", {L"query", widen(registryKey()), L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "DisplayName    REG_SZ    Test App")) << query.out;
}

// Adjacent metadata problems end the install before anything is touched.
TEST_F(InstallFailure, BadAdjacentPackagesAreRefused) {
  struct Case {
    const char* label;
    std::string metadata;
    bool withArchive;
    const char* error;
  };
  // Left without its closing brace so that rows can append fields. The padded row adds 8 bytes
  // before the filler and 2 after it, hence the 10 subtracted: the total is 4097 whatever the
  // length of the identifier and name.
  const std::string good = "{\"identifier\":\"" + identifier + "\",\"name\":\"" + name + "\",\"channel\":\"stable\"";
  const Case cases[] = {
      {"metadata of 4097 bytes", good + ",\"pad\":\"" + std::string(4097 - good.size() - 10, 'x') + "\"}", true,
       "StreamTooLong"},
      {"showProgress as a string", good + ",\"showProgress\":\"no\"}", true, "UnexpectedToken"},
      {"name missing", "{\"identifier\":\"" + identifier + "\",\"channel\":\"stable\"}", true, "MissingField"},
      {"channel outside the three", "{\"identifier\":\"" + identifier + "\",\"name\":\"x\",\"channel\":\"beta\"}",
       true, "InvalidInstallIdentity"},
      {"no archive anywhere", good + "}", false, "MissingInstallerArchive"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder for each row keeps the archive of an earlier row from being found by the one that
    // must have none.
    fs::path folder = packages / ("adjacent" + std::to_string(index++));
    fs::create_directories(folder);
    // The bare extractor carries no package of its own, which makes it turn to the files beside
    // it.
    writeFileBytes(folder / "Setup.exe", extractorBytes());
    writeFileBytes(folder / "Setup.metadata.json", c.metadata);
    if (c.withArchive) writeFileBytes(folder / "Setup.tar.zst", zstdCompress(bundleTar("2.0.0")));
    RunResult run = runInstaller(folder / "Setup.exe");
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_TRUE(containsText(run.err, std::string("error: ") + c.error));
    expectFirstVersionIntact();
  }
}

}  // namespace
}  // namespace hm::test
