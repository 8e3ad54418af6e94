// The temporary clean-up copy run directly: it acts only as a genuine copy in the
// temporary folder holding the nonce of the manifest, puts the records back when a
// removal fails, and its self-deleting script works in any folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extractor/entry/native_machine.h"
#include "extractor/integration/temporary_copies/cleanup_script.h"
#include "tests/integration/uninstall_fixture.h"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

class CleanupCopy : public UninstallTest {
 protected:
  RunResult runCopy(const fs::path& copy, const std::wstring& nonce) {
    return runManagerAt(copy, {L"--cleanup-uninstaller", uninstallExe().wstring(), manifestPath().wstring(), nonce});
  }
  fs::path makeCopy(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(uninstallExe(), path);
    return path;
  }
  void expectNothingChanged() {
    EXPECT_TRUE(fs::is_regular_file(uninstallExe()));
    EXPECT_EQ(manifestNonce(), nonce);
    EXPECT_TRUE(registryEntryExists());
    EXPECT_TRUE(fs::is_directory(appDir()));
  }
  std::string nonce;
};

TEST_F(CleanupCopy, RefusesWrongNamesFoldersAndNoncesAndKeepsItsFile) {
  ASSERT_NO_FATAL_FAILURE(install());
  nonce = manifestNonce();
  struct Case {
    const char* label;
    fs::path copy;
    std::wstring nonce;
    const char* error;
  };
  const Case cases[] = {
      {"uppercase digit", temp / "hollowmere-uninstall-1A.exe", widen(nonce), "InvalidUninstallLocation"},
      {"seventeen digits", temp / "hollowmere-uninstall-0123456789abcdef0.exe", widen(nonce),
       "InvalidUninstallLocation"},
      {"capital ending", temp / "hollowmere-uninstall-1a.EXE", widen(nonce), "InvalidUninstallLocation"},
      {"refresh name", temp / ("hollowmere-uninstall-refresh-" + nonce + ".exe"), widen(nonce),
       "InvalidUninstallLocation"},
      {"subfolder", temp / "sub" / "hollowmere-uninstall-1a.exe", widen(nonce), "InvalidUninstallLocation"},
      {"outside temp", scratch / "hollowmere-uninstall-1b.exe", widen(nonce), "InvalidUninstallLocation"},
      {"short nonce", temp / "hollowmere-uninstall-1c.exe", widen(nonce.substr(1)), "InvalidArguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path copy = makeCopy(c.copy);
    RunResult run = runCopy(copy, c.nonce);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_TRUE(containsText(run.err, std::string("error: ") + c.error));
    EXPECT_TRUE(fs::exists(copy)) << "a refused copy must not delete itself";
    fs::remove(copy);
  }
  expectNothingChanged();
}

TEST_F(CleanupCopy, ANonceThatNoLongerMatchesChangesNothingAndTheCopyStillGoes) {
  ASSERT_NO_FATAL_FAILURE(install());
  nonce = manifestNonce();
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, nonce) << "the nonce has no letter";
  for (const std::string& stale : {upper, std::string(32, '0')}) {
    fs::path copy = makeCopy(temp / "hollowmere-uninstall-2f.exe");
    RunResult run = runCopy(copy, widen(stale));
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());
    expectNothingChanged();
  }
}

TEST_F(CleanupCopy, AFailedRemovalPutsTheRecordsBack) {
  ASSERT_NO_FATAL_FAILURE(install());
  nonce = manifestNonce();
  fs::path copy = makeCopy(temp / "hollowmere-uninstall-3e.exe");
  {
    // Held open without delete sharing, the manifest cannot be removed: the clean-up
    // has already deleted "uninstall.exe" and the registry entry by then.
    HANDLE held = CreateFileW(manifestPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunResult run = runCopy(copy, widen(nonce));
    CloseHandle(held);
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_TRUE(containsText(run.err, "error: "));
  }
  expectNothingChanged();
  EXPECT_EQ(readFileBytes(uninstallExe()), readFileBytes(bundledManager()));
  EXPECT_TRUE(cleanupFinished()) << testing::PrintToString(tempLeftovers());

  // The restored records are enough to uninstall again.
  RunResult again = runManager({L"--uninstall", L"--quiet"});
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_TRUE(eventually([&] { return !fs::exists(uninstallExe()) && !fs::exists(manifestPath()); }));
  EXPECT_FALSE(registryEntryExists());
}

// The script is started in this process, on files in folders whose names a batch file
// written in the console's code page, or read without quotes, would get wrong. (A '%' in
// a folder name is left out: Wine's cmd expands variables again inside the value of the
// script's own folder, which Windows' cmd does not.)
TEST(CleanupScriptRun, DeletesTheTargetAndItselfInAnyFolder) {
  fs::path scratch = makeScratchDir("cleanup-script");
  for (const wchar_t* folderName : {L"T\u00e9mp \u00fc\u4e2d", L"Tom & Jerry's ^!(x)", L"plain"}) {
    fs::path folder = scratch / folderName;
    fs::create_directories(folder);
    fs::path target = folder / "hollowmere-uninstall-4d.exe";
    writeFileBytes(target, "x");
    writeFileBytes(folder / "neighbour.exe", "keep");
    Status spawned = spawnCleanupScript(nativeMachine(), narrow(target.wstring()));
    ASSERT_TRUE(spawned) << errorName(spawned.error());
    auto onlyNeighbourLeft = [&] {
      std::size_t count = 0;
      for (const auto& entry : fs::directory_iterator(folder)) {
        (void)entry;
        ++count;
      }
      return count == 1 && fs::exists(folder / "neighbour.exe");
    };
    EXPECT_TRUE(UninstallTest::eventually(onlyNeighbourLeft)) << narrow(folder.wstring());
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

TEST(CleanupScriptRun, RefusesATargetWithoutAFolderOrWithAQuote) {
  for (const char* target : {"hollowmere-uninstall-1.exe", "C:\\x\"y\\a.exe"}) {
    Status spawned = spawnCleanupScript(nativeMachine(), target);
    ASSERT_FALSE(spawned) << target;
    EXPECT_EQ(spawned.error(), Error::InvalidPath);
  }
}

}  // namespace
}  // namespace hm::test
