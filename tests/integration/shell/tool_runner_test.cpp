#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "extractor/integration/shell/tool_runner.h"
#include "tests/integration/shell/stderr_capture.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

using test::captureStandardError;

// Waits as the real record's pause does between two tries of a start.
const RetryPause kPause = sleepBetweenTries;

std::string outputTool() { return test::narrow((test::binDir() / "integ-output-tool.exe").wstring()); }

// What the output tool writes for N bytes: '#' first, then 'a' + i % 26.
std::string toolBytes(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = i == 0 ? '#' : static_cast<char>('a' + i % 26);
  return data;
}

const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    "with space",
    "tab\there",
    "new\nline",
    "quote\"inside",
    "\"",
    "\\",
    "trailing backslash\\",
    "trailing\\\\",
    "back\\\\\"quote",
    "\\\\server\\share\\",
    "C:\\Program Files\\x\\",
    "a\"\"b",
    "caf\xC3\xA9 \xE2\x80\x99quoted\xE2\x80\x99",
    "$WshShell = New-Object -ComObject WScript.Shell\n$Shortcut.Save()\n",
};

TEST(CommandLineQuoting, RoundTripsThroughCommandLineToArgvW) {
  std::vector<std::string> arguments = {"C:\\Program Files\\tool dir\\tool.exe"};
  arguments.insert(arguments.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  auto line = buildWindowsCommandLine(arguments);
  ASSERT_TRUE(line);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line->c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < argc; ++i) parsed.push_back(test::narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(parsed, arguments);
}

TEST(CommandLineQuoting, ChildReceivesEveryArgumentUnchanged) {
  std::vector<std::string> arguments = {outputTool(), "--echo"};
  arguments.insert(arguments.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  auto ran = runCommandCollectingOutput(kPause, arguments, 65536);
  ASSERT_TRUE(ran) << errorName(ran.error());
  EXPECT_TRUE(ran->termination.succeeded());
  std::string expected;
  for (const auto& arg : kAwkwardArguments) expected += arg + std::string(1, '\0');
  EXPECT_EQ(ran->out, expected);
}

TEST(CommandLineQuoting, RefusesWhatCannotBeQuoted) {
  EXPECT_EQ(buildWindowsCommandLine(std::vector<std::string>{}).error(), Error::InvalidArguments);
  EXPECT_EQ(buildWindowsCommandLine(std::vector<std::string>{"C:\\a\"b.exe"}).error(),
            Error::InvalidArguments);
  EXPECT_EQ(buildWindowsCommandLine(std::vector<std::string>{"C:\\a.exe", std::string("x\0y", 3)})
                .error(),
            Error::InvalidArguments);
  EXPECT_EQ(buildWindowsCommandLine(std::vector<std::string>{"C:\\a.exe", std::string(40000, 'x')})
                .error(),
            Error::NameTooLong);
}

TEST(PowerShellLiteral, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"C:\\Users\\a b\\Desktop", "C:\\Users\\a b\\Desktop"},
      {"O'Brien", "O''Brien"},
      {"''", "''''"},
      {"O\xE2\x80\x99" "Brien", "O\xE2\x80\x99\xE2\x80\x99" "Brien"},  // U+2019
      {"\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9B",
       "\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C\"", "\xE2\x80\x9C\""},  // double quotes end nothing in a verbatim string
      {"tail\xE2\x80", "tail\xE2\x80"},       // a cut-off sequence is copied as it is
  };
  for (const auto& c : cases) EXPECT_EQ(quotePowerShellLiteral(c.in), c.out) << c.in;
}

TEST(ToolPaths, ComeFromTheSystemFolder) {
  auto reg = system32ToolPath("reg.exe");
  ASSERT_TRUE(reg);
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  EXPECT_EQ(*reg, test::narrow(std::wstring(system, n)) + "\\reg.exe");

  auto arguments = powerShellArguments("Write-Output 1");
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments,
            (CommandArguments{test::narrow(std::wstring(system, n)) +
                                  "\\WindowsPowerShell\\v1.0\\powershell.exe",
                              "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                              "-Command", "Write-Output 1"}));
}

TEST(CommandCaptureTail, ManySmallPiecesKeepTheSameTailAsOnePiece) {
  std::string data = toolBytes(10000);
  CommandCapture whole, pieces, mixed;
  whole.append(data);
  for (std::size_t i = 0; i < data.size(); i += 7) pieces.append(data.substr(i, 7));
  mixed.append(data.substr(0, 5000));
  mixed.append(data.substr(5000, 1));
  mixed.append(data.substr(5001));
  EXPECT_EQ(whole.kept, data.substr(10000 - 4096));
  EXPECT_EQ(pieces.kept, whole.kept);
  EXPECT_EQ(mixed.kept, whole.kept);
  EXPECT_EQ(pieces.total, 10000u);

  CommandCapture full;
  full.total = ~0ull - 1;
  full.append("abc");
  EXPECT_EQ(full.total, ~0ull);  // held at the maximum, never wrapped
}

struct Ran {
  Status status;
  std::string err;
};

Ran runTool(std::vector<std::string> toolArgs, std::string_view operation = "test-operation") {
  std::vector<std::string> arguments = {outputTool()};
  arguments.insert(arguments.end(), toolArgs.begin(), toolArgs.end());
  Ran ran;
  ran.err = captureStandardError([&] { ran.status = runWindowsCommand(kPause, operation, arguments); });
  return ran;
}

TEST(RunWindowsCommand, SuccessWritesNothing) {
  Ran ran = runTool({"--out", "100", "--err", "100"});
  EXPECT_TRUE(ran.status);
  EXPECT_EQ(ran.err, "");
}

TEST(RunWindowsCommand, SilentFailureReportsStatusAndEmptySections) {
  Ran ran = runTool({"--exit", "3"});
  EXPECT_EQ(ran.status.error(), Error::WindowsCommandFailed);
  EXPECT_EQ(ran.err,
            "[hollowmere windows command] operation=test-operation executable=integ-output-tool.exe "
            "exitCode=3\nstdout: 0 bytes\n\nstderr: 0 bytes\n\n");
}

TEST(RunWindowsCommand, ReportsTheLastBytesOfEachStream) {
  struct Case {
    std::vector<std::string> args;
    std::string expectedErrSection;
  };
  const Case cases[] = {
      {{"--err", "4096", "--exit", "255"}, "stderr: 4096 bytes\n" + toolBytes(4096) + "\n"},
      {{"--err", "4097", "--exit", "255"},
       "stderr: 4097 bytes (truncated; last 4096 bytes retained)\n" + toolBytes(4097).substr(1) + "\n"},
      {{"--err", "9000", "3", "--exit", "255"},
       "stderr: 9000 bytes (truncated; last 4096 bytes retained)\n" + toolBytes(9000).substr(9000 - 4096) +
           "\n"},
  };
  for (const auto& c : cases) {
    Ran ran = runTool(c.args);
    EXPECT_EQ(ran.status.error(), Error::WindowsCommandFailed);
    EXPECT_EQ(ran.err,
              "[hollowmere windows command] operation=test-operation "
              "executable=integ-output-tool.exe exitCode=255\nstdout: 0 bytes\n\n" +
                  c.expectedErrSection);
  }
}

TEST(RunWindowsCommand, ReadsBothStreamsConcurrently) {
  // Far more than a pipe holds on each stream: a runner that read one stream after the
  // other would wait forever for a child blocked on the other.
  Ran ran = runTool({"--out", "300000", "--err", "300000", "--exit", "1"});
  EXPECT_EQ(ran.status.error(), Error::WindowsCommandFailed);
  EXPECT_EQ(ran.err,
            "[hollowmere windows command] operation=test-operation executable=integ-output-tool.exe "
            "exitCode=1\nstdout: 300000 bytes (truncated; last 4096 bytes retained)\n" +
                toolBytes(300000).substr(300000 - 4096) +
                "\nstderr: 300000 bytes (truncated; last 4096 bytes retained)\n" +
                toolBytes(300000).substr(300000 - 4096) + "\n");
}

TEST(CommandFailureReport, IsCutAt9216Bytes) {
  CommandCapture out, err;
  out.append(toolBytes(5000));
  err.append(toolBytes(5000));
  std::string executable(1500, 'x');
  std::string report =
      formatCommandFailureReport("op", executable, CommandTermination{false, 0}, out, err);
  ASSERT_EQ(report.size(), 9216u);
  std::string head = "[hollowmere windows command] operation=op executable=" + executable +
                     " unknownStatus=0\nstdout: 5000 bytes (truncated; last 4096 bytes retained)\n" +
                     toolBytes(5000).substr(5000 - 4096) + "\nstderr: 5000 bytes";
  EXPECT_EQ(report.substr(0, head.size()), head);

  // Nothing of the standard-error section when the first one already filled the buffer.
  std::string longer(9216 - 4096 - 100, 'y');
  std::string full = formatCommandFailureReport("op", longer, CommandTermination{true, 1}, out, err);
  EXPECT_EQ(full.size(), 9216u);
  EXPECT_EQ(full.find("stderr:"), std::string::npos);
}

// A start that fails names its step and the Win32 code of the call that failed, whether
// the program is missing or is no program at all; the error name stays the runner's own.
TEST(RunWindowsCommand, AFailedStartNamesItsStepAndWin32Code) {
  const std::filesystem::path notAProgram = test::makeScratchDir("tool-runner") / "reg.exe";
  test::writeFileBytes(notAProgram, "this is no program\r\n");
  struct Case {
    std::string program;
    Error error;
    std::string line;
  };
  const Case cases[] = {
      {"C:\\no such folder\\missing-tool.exe", Error::FileNotFound,
       "[hollowmere windows command] operation=create-shortcut executable=missing-tool.exe "
       "error=FileNotFound step=create win32="},
      {test::narrow(notAProgram.wstring()), Error::SpawnFailed,
       "[hollowmere windows command] operation=create-shortcut executable=reg.exe error=SpawnFailed "
       "step=create win32=" + std::to_string(ERROR_BAD_EXE_FORMAT) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Status status;
    std::vector<std::string> arguments = {c.program, "x"};
    std::string err =
        captureStandardError([&] { status = runWindowsCommand(kPause, "create-shortcut", arguments); });
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(err.substr(0, c.line.size()), c.line);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The runs that only ask for a status write the same line when given a label.
    std::string quiet = captureStandardError([&] {
      EXPECT_EQ(runCommandQuietly(kPause, arguments, "query-uninstall-registry-entry").error(), c.error);
    });
    EXPECT_TRUE(quiet.starts_with("[hollowmere windows command] operation=query-uninstall-registry-entry "))
        << quiet;
    EXPECT_NE(quiet.find(" step=create win32="), std::string::npos) << quiet;
  }
}

// A start refused for a moment (here a sharing violation on the program's image, which
// another process holds open without sharing) is tried again, and each wait between two
// tries goes through the pause the runner is given.
TEST(RunWindowsCommand, WaitsBetweenStartTriesThroughThePauseItIsGiven) {
  const std::filesystem::path held = test::makeScratchDir("tool-runner-held") / "held-tool.exe";
  std::filesystem::copy_file(test::binDir() / "integ-output-tool.exe", held);
  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::vector<std::uint32_t> pauses;
  const RetryPause counting = [&](std::uint32_t milliseconds) { pauses.push_back(milliseconds); };
  auto ran = runCommandQuietly(counting, std::vector<std::string>{test::narrow(held.wstring())});
  CloseHandle(holder);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), Error::AccessDenied);
  EXPECT_EQ(pauses, std::vector<std::uint32_t>(4, 200));
}

TEST(RunCommandQuietly, GivesOnlyWhetherTheExitCodeWasZero) {
  std::string err = captureStandardError([&] {
    auto failed =
        runCommandQuietly(kPause, std::vector<std::string>{outputTool(), "--err", "50", "--exit", "1"});
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    auto succeeded = runCommandQuietly(kPause, std::vector<std::string>{outputTool(), "--out", "50"});
    ASSERT_TRUE(succeeded);
    EXPECT_TRUE(*succeeded);
    EXPECT_EQ(runCommandQuietly(kPause, std::vector<std::string>{"C:\\missing\\x.exe"}).error(),
              Error::FileNotFound);
  });
  EXPECT_EQ(err, "");
}

TEST(RunCommandCollectingOutput, StopsAtTheLimit) {
  auto within =
      runCommandCollectingOutput(kPause, std::vector<std::string>{outputTool(), "--out", "32768"}, 32768);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->out, toolBytes(32768));
  auto beyond =
      runCommandCollectingOutput(kPause, std::vector<std::string>{outputTool(), "--err", "32769"}, 32768);
  EXPECT_EQ(beyond.error(), Error::StreamTooLong);
}

}  // namespace
}  // namespace hm
