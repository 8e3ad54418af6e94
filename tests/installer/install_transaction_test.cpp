// The install transaction against the in-memory file layer, where failures can be made
// to happen at exact points: a bundle folder that stays locked, an interrupted earlier
// install, a failed integration.
#include <gtest/gtest.h>

#include <new>

#include "extractor/installer/install_transaction.h"
#include "extractor/installer/install_transaction_internal.h"
#include "extractor/ui/progress_window.h"
#include "tests/installer/package_builder.h"
#include "tests/support/memory_file_system.h"

namespace hm::test {
namespace {

// The application and self-extraction folders are siblings below this root. install() passes kSelf
// unchanged and lets a test vary only the application path.
constexpr std::string_view kRoot = "C:\\Users\\u\\AppData\\Local\\com.x\\stable";
constexpr std::string_view kApp = "C:\\Users\\u\\AppData\\Local\\com.x\\stable\\app";
constexpr std::string_view kSelf = "C:\\Users\\u\\AppData\\Local\\com.x\\stable\\self-extraction";

std::string at(std::string_view leaf) { return std::string(kRoot) + "\\" + std::string(leaf); }

// A bundle of the package's identity with what an installed version holds, and its
// version number in "version.txt"; `versionJson` replaces its version metadata.
std::vector<TarMember> smallBundle(std::string_view version, std::optional<std::string> versionJson = {}) {
  std::string metadata = versionJson.value_or(R"({"identifier":"com.x","channel":"stable","version":")" +
                                              std::string(version) + R"(","name":"My App"})");
  return {
      {"MyApp", '5', {}, {}, 0755},
      {"MyApp/bin", '5', {}, {}, 0755},
      {"MyApp/bin/launcher.exe", '0', "launcher", {}, 0755},
      {"MyApp/Resources", '5', {}, {}, 0755},
      {"MyApp/Resources/uninstall", '0', "uninstall", {}, 0755},
      {"MyApp/Resources/version.json", '0', metadata, {}, 0644},
      {"MyApp/version.txt", '0', std::string(version), {}, 0644},
  };
}

std::string smallArchive(std::string_view version) { return zstdCompress(makeTar(smallBundle(version))); }

// Lets a test act at the moment a step is reported.
class StepHost final : public ProgressWindowHost {
 public:
  // Runs synchronously inside writeLine, so a test can arm file failures between two steps of the
  // transaction. Left empty, lines are dropped.
  std::function<void(std::string_view)> onLine;
  std::unique_ptr<ProgressDialogControl> openDialog(const std::wstring&) override { return nullptr; }
  void writeLine(std::string_view line) override {
    if (onLine) onLine(line);
  }
  void markFailureShown() override {}
};

class InstallTransaction : public ::testing::Test {
 protected:
  InstallTransaction() {
    metadata.identifier = "com.x";
    metadata.name = "My App";
    metadata.channel = "stable";
    metadata.hash = "h2";
    files.addDirectory("C:\\Users");
    integrate = [this](std::string_view appPath, const InstallerMetadata&) -> Status {
      ++integrations;
      EXPECT_EQ(appPath, kApp);
      return integrationResult;
    };
    pause = [this](std::uint32_t ms) {
      EXPECT_EQ(ms, 500u);
      ++sleeps;
      if (onSleep) onSleep(sleeps);
    };
  }

  // Builds the state an earlier install with hash h1 leaves behind. The new metadata carries h2,
  // so the recipe name shows which self-extraction folder is in place.
  void installFirstVersion() {
    files.addFile(at("app\\version.txt"), "1");
    files.addFile(at("app\\bin\\launcher.exe"), "old launcher");
    files.addFile(at("self-extraction\\h1.recipe.json"), "{}");
  }

  Status install(std::string_view version, std::string_view appPath = kApp) {
    return installArchive(smallArchive(version), appPath);
  }

  Status installArchive(std::string compressed, std::string_view appPath = kApp) {
    archive = std::move(compressed);
    MemoryReader reader(archive);
    ProgressWindow window = openProgressWindow(metadata.name, false, host);
    return runInstallTransactionWith(machine(), ArchiveSource::fromReader(reader), metadata, kSelf,
                                     appPath, &window, integrate);
  }

  // Holds after success and after failure alike: no stage file, no set-aside application and no
  // open handle may remain.
  void expectNoStage() {
    EXPECT_FALSE(files.exists(at("self-extraction.partial")));
    EXPECT_FALSE(files.exists(at("app.previous")));
    EXPECT_EQ(files.openHandleCount(), 0u);
  }

  MemoryFileSystem files;
  StepHost host;
  InstallerMetadata metadata;
  // The file system a test installs into: `files` unless it puts another in its place.
  FileSystem* fileSystem = &files;
  RetryPause pause;
  InstallIntegration integrate;
  Machine machine() const { return Machine{*fileSystem, {}, pause, {}}; }
  std::string archive;
  Status integrationResult;
  int integrations = 0;
  int sleeps = 0;
  std::function<void(int)> onSleep;
};

TEST_F(InstallTransaction, FirstInstallCreatesTheRootAndCommits) {
  auto installed = install("2");
  ASSERT_TRUE(installed) << errorName(installed.error());
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "2");
  EXPECT_TRUE(files.exists(at("self-extraction\\h2.recipe.json")));
  // The stage has to end up as the recipe alone; an archive or temporary file left beside it would
  // show up in this list.
  EXPECT_EQ(files.namesIn(at("self-extraction")), std::vector<std::string>{"h2.recipe.json"});
  EXPECT_TRUE(files.exists(at(".hollowmere-prepare.lock")));
  EXPECT_EQ(integrations, 1);
  expectNoStage();
}

TEST_F(InstallTransaction, LocationsAreChecked) {
  struct Case {
    std::string app;
    Error error;
  };
  // The first two paths fail as the wrong location: the last folder is "App" instead of "app", or
  // the path is relative. The other three are refused for their form: a lower-case drive letter, a
  // ".." component and a network share.
  const Case cases[] = {
      {"C:\\Users\\u\\AppData\\Local\\com.x\\stable\\App", Error::InvalidInstallLocation},
      {"relative\\app", Error::InvalidInstallLocation},
      {"c:\\Users\\u\\AppData\\Local\\com.x\\stable\\app", Error::InvalidInstallPath},
      {"C:\\Users\\u\\..\\u\\AppData\\Local\\com.x\\stable\\app", Error::InvalidInstallPath},
      {"\\\\server\\share\\stable\\app", Error::InvalidInstallPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    auto result = install("2", c.app);
    ASSERT_FALSE(result);
    EXPECT_EQ(errorName(result.error()), errorName(c.error));
  }
  // The refusal has to come before any folder is made, so not even the user's folder may exist
  // after all five cases.
  EXPECT_FALSE(files.exists("C:\\Users\\u"));
}

// Wine makes no junctions, so the moved profile is tried here: the folders down to the
// local application-data folder are the user's and may be reached through a junction;
// the identifier and channel levels, which the installer makes, must be plain folders.
TEST_F(InstallTransaction, AJunctionAboveTheLocalApplicationDataIsFollowed) {
  // The junction's target must exist down to Local; the identifier and channel folders below it
  // are left for the installer to create.
  files.addDirectory("D:\\Profiles\\u\\AppData\\Local");
  files.addSymlink("C:\\Users\\u", "D:\\Profiles\\u", true, true);
  auto installed = install("2");
  ASSERT_TRUE(installed) << errorName(installed.error());
  EXPECT_EQ(files.fileContent("D:\\Profiles\\u\\AppData\\Local\\com.x\\stable\\app\\version.txt"), "2");
  // The junction itself must survive, not be replaced by a real folder.
  EXPECT_EQ(files.kindOf("C:\\Users\\u"), FileKind::symlink);
  EXPECT_EQ(integrations, 1);
  expectNoStage();
}

TEST_F(InstallTransaction, ALinkAtTheLocalApplicationDataOrBelowIsRefused) {
  const char* links[] = {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\com.x",
                         "C:\\Users\\u\\AppData\\Local\\com.x\\stable"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    MemoryFileSystem layout;
    layout.addDirectory("D:\\elsewhere");
    layout.addSymlink(link, "D:\\elsewhere", true, true);
    fileSystem = &layout;
    auto result = install("2");
    ASSERT_FALSE(result);
    EXPECT_EQ(errorName(result.error()), errorName(Error::InvalidInstallPath));
    EXPECT_TRUE(layout.namesIn("D:\\elsewhere").empty());
    EXPECT_EQ(layout.openHandleCount(), 0u);
  }
  EXPECT_EQ(integrations, 0);
}

TEST_F(InstallTransaction, LockedBundleFolderIsRetriedThenRestored) {
  installFirstVersion();
  // From the moment the old application is set aside, every rename fails as if a process
  // held files open.
  host.onLine = [this](std::string_view line) {
    if (line == "Installing application files...") files.failAlways(FsOp::rename, Error::FileBusy);
  };
  // Before the last try only that try is made to fail, so the restore can succeed.
  onSleep = [this](int count) {
    // With 60 tries there are 59 waits, so this runs just before the last try. Clearing the
    // permanent failure and injecting a single one makes that try fail while the rename that
    // restores the old application goes through. Clearing alone would let the install succeed.
    if (count == 59) {
      files.clearFailures();
      files.injectFailure(FsOp::rename, Error::FileBusy);
    }
  };
  auto result = install("2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::FileBusy);
  // 59 waits of 500 ms stand for 29.5 seconds of retrying.
  EXPECT_EQ(sleeps, 59);
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "1");
  EXPECT_EQ(files.namesIn(at("self-extraction")), std::vector<std::string>{"h1.recipe.json"});
  EXPECT_EQ(integrations, 0);
  expectNoStage();
}

// Running out of memory while the old application is aside still puts it back.
TEST_F(InstallTransaction, AllocationFailureDuringTheSwapRestoresTheOldVersion) {
  installFirstVersion();
  host.onLine = [this](std::string_view line) {
    if (line == "Installing application files...") files.failAlways(FsOp::rename, Error::FileBusy);
  };
  // Throws from inside the retry loop, when the old application has already been moved away. The
  // failures are cleared first because the restore needs a working rename. The exception must come
  // back as an OutOfMemory status and not escape the transaction.
  onSleep = [this](int) {
    files.clearFailures();
    throw std::bad_alloc();
  };
  auto result = install("2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::OutOfMemory);
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "1");
  EXPECT_EQ(files.namesIn(at("self-extraction")), std::vector<std::string>{"h1.recipe.json"});
  EXPECT_EQ(integrations, 0);
  expectNoStage();
}

TEST_F(InstallTransaction, BundleFolderFreedDuringTheRetries) {
  installFirstVersion();
  host.onLine = [this](std::string_view line) {
    if (line == "Installing application files...") files.failAlways(FsOp::rename, Error::AccessDenied);
  };
  // The first three tries fail and the fourth succeeds, hence exactly three sleeps. AccessDenied
  // is used here where the test above uses FileBusy, so both errors have to be retried.
  onSleep = [this](int count) {
    if (count == 3) files.clearFailures();
  };
  auto installed = install("2");
  ASSERT_TRUE(installed) << errorName(installed.error());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "2");
  expectNoStage();
}

TEST_F(InstallTransaction, InterruptedEarlierInstallIsRecovered) {
  // Only the set-aside copy of an earlier install survived, with a stale stage file.
  files.addFile(at("app.previous\\version.txt"), "1");
  // The stage name is taken by a plain file, so the transaction has to clear it before it can
  // stage the new package.
  files.addFile(at("self-extraction.partial"), "stale");
  auto installed = install("2");
  ASSERT_TRUE(installed) << errorName(installed.error());
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "2");
  expectNoStage();
}

// What an install or update stopped between its two moves leaves: no "app", the installed
// version set aside. That copy is the application to keep, and a failed install puts it
// back; a set-aside copy that is no installed version is stale and never becomes "app".
TEST_F(InstallTransaction, OnlyAnInstalledVersionSetAsideIsKept) {
  struct Case {
    const char* what;
    bool installedVersion;
    int renamesBeforeTheStageMove;  // the move of the stage into "self-extraction" fails
  };
  // The first rename puts the recipe in place in the stage.
  const Case cases[] = {
      {"an installed version", true, 4},  // recipe, put back, set aside again, bundle in
      {"a partial copy", false, 2},       // recipe, bundle in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem layout;
    layout.addDirectory("C:\\Users");
    layout.addFile(at("app.previous\\version.txt"), "1");
    if (c.installedVersion) {
      layout.addFile(at("app.previous\\bin\\launcher.exe"), "old launcher");
      layout.addFile(at("app.previous\\Resources\\uninstall"), "uninstall");
      layout.addFile(at("app.previous\\Resources\\version.json"),
                     R"({"identifier":"com.x","channel":"stable","version":"1","name":"My App","displayName":null})");
    }
    fileSystem = &layout;
    layout.injectFailure(FsOp::rename, Error::AccessDenied, c.renamesBeforeTheStageMove);
    auto result = install("2");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::AccessDenied);
    if (c.installedVersion) {
      EXPECT_EQ(layout.fileContent(at("app\\version.txt")), "1");
    } else {
      EXPECT_FALSE(layout.exists(at("app")));
    }
    EXPECT_FALSE(layout.exists(at("app.previous")));
    EXPECT_FALSE(layout.exists(at("self-extraction.partial")));
    EXPECT_EQ(layout.openHandleCount(), 0u);
  }
}

TEST_F(InstallTransaction, FailedMoveOfTheStageRestoresBoth) {
  installFirstVersion();
  // Renames: recipe in place, app aside, bundle in, self-extraction aside, stage in (fails),
  // self-extraction back, previous app back.
  files.injectFailure(FsOp::rename, Error::AccessDenied, 4);
  auto result = install("2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::AccessDenied);
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "1");
  EXPECT_EQ(files.namesIn(at("self-extraction")), std::vector<std::string>{"h1.recipe.json"});
  expectNoStage();
}

// Integration runs after the files are committed. Its error is returned to the caller, but the
// swap is not undone: version 2 and its recipe stay in place.
TEST_F(InstallTransaction, FailedIntegrationKeepsTheNewVersion) {
  installFirstVersion();
  integrationResult = fail(Error::WindowsCommandFailed);
  auto result = install("2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::WindowsCommandFailed);
  EXPECT_EQ(files.fileContent(at("app\\version.txt")), "2");
  EXPECT_TRUE(files.exists(at("self-extraction\\h2.recipe.json")));
  expectNoStage();
}

// A bundle that the installed-version rule would not keep never becomes "app": the next
// swap cut between its renames would lose it, and no update could ever replace it.
TEST_F(InstallTransaction, ABundleTheNextRunWouldNotKeepIsRefusedBeforeAnythingMoves) {
  const std::string common = R"("identifier":"com.x","channel":"stable","version":"2")";
  struct Case {
    const char* what;
    std::vector<TarMember> bundle;
    Error error;
  };
  auto without = [](std::string_view path) {
    std::vector<TarMember> members = smallBundle("2");
    std::erase_if(members, [&](const TarMember& m) { return m.path == path; });
    return members;
  };
  std::vector<TarMember> launcherFolder = without("MyApp/bin/launcher.exe");
  launcherFolder.push_back({"MyApp/bin/launcher.exe", '5', {}, {}, 0755});
  const Case cases[] = {
      {"no name", smallBundle("2", "{" + common + "}"), Error::MissingField},
      {"a null name", smallBundle("2", "{" + common + R"(,"name":null})"), Error::UnexpectedToken},
      {"a name with a control byte", smallBundle("2", "{" + common + R"(,"name":"My\u0001App"})"),
       Error::InvalidInstallIdentity},
      {"a displayName of 241 bytes",
       smallBundle("2", "{" + common + R"(,"name":"My App","displayName":")" + std::string(241, 'd') + "\"}"),
       Error::InvalidInstallIdentity},
      {"another identifier",
       smallBundle("2", R"({"identifier":"com.y","channel":"stable","version":"2","name":"My App"})"),
       Error::InvalidInstallIdentity},
      {"an empty version",
       smallBundle("2", R"({"identifier":"com.x","channel":"stable","version":"","name":"My App"})"),
       Error::InvalidInstallIdentity},
      {"no uninstall program", without("MyApp/Resources/uninstall"), Error::InvalidInstaller},
      {"no version metadata", without("MyApp/Resources/version.json"), Error::InvalidInstaller},
      {"the launcher a folder", launcherFolder, Error::InvalidInstaller},
  };
  installFirstVersion();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = installArchive(zstdCompress(makeTar(c.bundle)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << errorName(result.error());
    EXPECT_EQ(files.fileContent(at("app\\version.txt")), "1");
    EXPECT_EQ(files.fileContent(at("app\\bin\\launcher.exe")), "old launcher");
    EXPECT_EQ(files.namesIn(at("self-extraction")), std::vector<std::string>{"h1.recipe.json"});
    EXPECT_EQ(integrations, 0);
    expectNoStage();
  }
}

TEST_F(InstallTransaction, CanaryBundleNeedsItsChannelSuffix) {
  metadata.channel = "canary";
  const std::string canaryRoot = "C:\\Users\\u\\AppData\\Local\\com.x\\canary";
  archive = smallArchive("2");
  MemoryReader reader(archive);
  auto result = runInstallTransactionWith(machine(), ArchiveSource::fromReader(reader), metadata,
                                          canaryRoot + "\\self-extraction", canaryRoot + "\\app", nullptr,
                                          integrate);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::FileNotFound);
  EXPECT_FALSE(files.exists(canaryRoot + "\\self-extraction.partial"));
  EXPECT_EQ(installBundleName(metadata), "MyApp-canary");
}

}  // namespace
}  // namespace hm::test
