// The start and watch of the main process, in-process, through the seams that reach what
// Wine never does: a successful console attach, and a child whose identity is unknown.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "launcher/command_line.h"
#include "launcher/main_process_start_win.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace hm::launcher;
using ::testing::HasSubstr;
using ::testing::Not;

// The handle is deliberately not inheritable, so a child can write to the file only through an
// inheritable copy made by the code under test. CREATE_ALWAYS empties a file that already exists.
HANDLE createFile(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sends this process's standard error to a file while it lives.
class CapturedStandardError {
 public:
  // The initializer saves the old handle before the body replaces it. The slot belongs to the
  // whole process, so everything written to standard error meanwhile lands in the file, whoever
  // writes it.
  explicit CapturedStandardError(const fs::path& path) : path_(path), previous_(GetStdHandle(STD_ERROR_HANDLE)) {
    file_ = createFile(path);
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~CapturedStandardError() { restore(); }
  // Ends the capture: the file is closed and the old handle put back before the bytes are read.
  // Call it after the last output of interest; a second call just reads the file again.
  std::string text() {
    restore();
    return hm::test::readFileBytes(path_);
  }

 private:
  // A null file_ marks the work as done, so the destructor, running after text(), neither closes
  // the handle twice nor touches the slot again.
  void restore() {
    if (file_ == nullptr) return;
    SetStdHandle(STD_ERROR_HANDLE, previous_);
    CloseHandle(file_);
    file_ = nullptr;
  }
  fs::path path_;
  HANDLE previous_;
  HANDLE file_ = nullptr;
};

struct StandinRun {
  fs::path dir = hm::test::makeScratchDir("launcher-start");
  EnvironmentMap environment = EnvironmentMap::fromProcess();
  std::string commandLine;

  StandinRun() {
    fs::copy_file(hm::test::binDir() / "launcher-standin.exe", dir / "main.exe");
    environment.set("HM_STANDIN_EXIT", "3");
    // A value inherited from the test's own environment would make the child append to a file
    // outside this run.
    environment.remove("HM_STANDIN_RECORD");
    commandLine = buildChildCommandLine({hm::test::narrow((dir / "main.exe").wstring())}).value();
  }
  std::string folder() const { return hm::test::narrow(dir.wstring()); }
};

// Output held a real handle before the attach and must keep it; error held INVALID_HANDLE_VALUE
// and must take the console's. Input is null in both readings, so it has nothing to take.
TEST(MainProcessStart, AttachedConsoleFillsOnlyTheSlotsThatHadNothing) {
  StandinRun run;
  HANDLE redirected = createFile(run.dir / "redirected-out.txt");
  HANDLE consoleOut = createFile(run.dir / "console-out.txt");
  HANDLE consoleErr = createFile(run.dir / "console-err.txt");
  int reads = 0;
  ConsoleSeam seam;
  seam.readStandardHandles = [&]() -> StandardHandles {
    // Before the attach only output was redirected; afterwards the console offers all three.
    if (reads++ == 0) return {nullptr, redirected, INVALID_HANDLE_VALUE};
    return {nullptr, consoleOut, consoleErr};
  };
  seam.attachParentConsole = [] { return true; };

  // The attach is faked and leaves this process's real error slot alone, so the launcher's own
  // notice is caught here while the child's error text goes to console-err.txt.
  CapturedStandardError captured(run.dir / "launcher-err.txt");
  auto started = startMainProcess(run.commandLine, run.environment, run.folder(), true, seam);
  ASSERT_TRUE(started);
  auto code = watchMainProcess(*started);
  const std::string lines = captured.text();
  CloseHandle(redirected);
  CloseHandle(consoleOut);
  CloseHandle(consoleErr);
  // Checked only now because a failing ASSERT leaves the function at once and would skip the
  // CloseHandle calls above.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3u);
  // One reading before the attach and one after it; the lambda tells them apart by this count
  // alone.
  EXPECT_EQ(reads, 2);
  EXPECT_THAT(lines, HasSubstr("Attached to parent console\n"));
  EXPECT_THAT(hm::test::readFileBytes(run.dir / "redirected-out.txt"), HasSubstr("standin stdout MAIN"));
  EXPECT_EQ(hm::test::readFileBytes(run.dir / "console-out.txt"), "");
  EXPECT_THAT(hm::test::readFileBytes(run.dir / "console-err.txt"), HasSubstr("standin stderr MAIN"));
}

TEST(MainProcessStart, FailedAttachWritesNothingAndConsoleOffNeverAttaches) {
  for (bool consoleOn : {true, false}) {
    StandinRun run;
    bool attachCalled = false;
    ConsoleSeam seam;
    seam.attachParentConsole = [&] {
      attachCalled = true;
      return false;
    };
    CapturedStandardError captured(run.dir / "launcher-err.txt");
    auto started = startMainProcess(run.commandLine, run.environment, run.folder(), consoleOn, seam);
    ASSERT_TRUE(started);
    ASSERT_TRUE(watchMainProcess(*started));
    EXPECT_THAT(captured.text(), Not(HasSubstr("Attached")));
    // Covers both rounds: with the console on, the attach is tried and fails; with it off, it must
    // not even be tried.
    EXPECT_EQ(attachCalled, consoleOn);
  }
}

TEST(MainProcessStart, WithoutStandardHandlesTheMainProcessGetsTheNulDevice) {
  // As when started from a shortcut: nothing in any slot, console off.
  StandinRun run;
  const fs::path record = run.dir / "record.jsonl";
  run.environment.set("HM_STANDIN_RECORD", hm::test::narrow(record.wstring()));
  ConsoleSeam seam;
  // Mixes both forms of an empty slot, null and INVALID_HANDLE_VALUE; each has to be replaced.
  seam.readStandardHandles = []() -> StandardHandles { return {nullptr, INVALID_HANDLE_VALUE, nullptr}; };
  auto started = startMainProcess(run.commandLine, run.environment, run.folder(), false, seam);
  ASSERT_TRUE(started);
  // The child writes the record itself, so it must have ended before the file is read. It leaves a
  // single line, which is why the whole file parses as one JSON value.
  ASSERT_TRUE(watchMainProcess(*started));
  const auto child = nlohmann::json::parse(hm::test::readFileBytes(record));
  EXPECT_TRUE(child["stdin"].get<bool>() && child["stdout"].get<bool>() && child["stderr"].get<bool>());
}

// A stale value is neither null nor INVALID_HANDLE_VALUE, so a plain test for an empty slot cannot
// catch it. The replacement must be inheritable, or no child could receive it, and must accept
// writes. The caller closes it.
TEST(StandardHandleDuplicate, AStaleHandleFallsBackToNul) {
  auto handle = duplicateInheritableStdHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ff0)), false);
  ASSERT_TRUE(handle);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(*handle, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(*handle, "x", 1, &written, nullptr));
  CloseHandle(*handle);
}

// The creation time fails in both cases. In the second the process id is 0 as well, and the
// expected error names the id, so that failure takes precedence.
TEST(MainProcessWatch, UnknownIdentityGivesOneIdentityErrorAndStillTheExitCode) {
  struct Case {
    bool pidFails;
    const char* error;
  };
  for (const Case& c : {Case{false, "ProcessBirthUnavailable"}, Case{true, "ProcessIdUnavailable"}}) {
    StandinRun run;
    CapturedStandardError captured(run.dir / "launcher-err.txt");
    auto started = startMainProcess(run.commandLine, run.environment, run.folder(), false);
    ASSERT_TRUE(started);
    IdentitySeam seam;
    if (c.pidFails) seam.processId = [](HANDLE) -> DWORD { return 0; };
    seam.creationTime = [](HANDLE, FILETIME*) -> BOOL { return FALSE; };
    auto code = watchMainProcess(*started, seam);
    const std::string lines = captured.text();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3u);
    // The observed time follows launcherPid directly, so the pattern also proves that no child pid
    // or creation time is printed. The time comes from the clock, hence any digits.
    const std::regex identityError(std::string(R"re(\[hollowmere:process\] \{"event":"identity-error","launcherPid":)re") +
                                   std::to_string(GetCurrentProcessId()) +
                                   R"re(,"observedFiletime":"[0-9]+","error":")re" + c.error + "\"\\}\n");
    EXPECT_TRUE(std::regex_search(lines, identityError)) << lines;
    EXPECT_THAT(lines, HasSubstr("Child process exited with code: 3\n"));
    // Spawn and exit lines would need the identity, so they must be absent, while the plain
    // exit-code line above still appears.
    EXPECT_THAT(lines, Not(HasSubstr("spawned")));
    EXPECT_THAT(lines, Not(HasSubstr(R"("event":"spawn")")));
    EXPECT_THAT(lines, Not(HasSubstr(R"("event":"exit")")));
  }
}

TEST(MainProcessStart, RefusesBadTextsBeforeStarting) {
  StandinRun run;
  // The byte 0xFF cannot occur in UTF-8 or WTF-8. The hex escape ends at the dot, which is no hex
  // digit.
  EXPECT_EQ(startMainProcess("\"C:\\x\xff.exe\"", run.environment, run.folder(), false).error(),
            LauncherError::InvalidWtf8);
  // This text is well formed and passes the encoding check; it fails only because the scratch
  // folder holds no such program.
  auto missing = startMainProcess(buildChildCommandLine({run.folder() + "\\absent.exe"}).value(), run.environment,
                                  run.folder(), false);
  EXPECT_EQ(missing.error(), LauncherError::SpawnFailed);
}

}  // namespace
