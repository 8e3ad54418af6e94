// The per-install mutex (across processes, through a helper program), the prepare lock
// and the bootstrap trace.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/install_mutex.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/prepare_lock.h"
#include "extractor/foundation/secure_random.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// A root no other test or run uses, so the mutex name is this test's alone.
std::string uniqueRoot() {
  // The folder is not created; the tests need only its path text, from which the mutex name is
  // derived.
  return "C:\\users\\test\\AppData\\Local\\mutex-test-" + *secureRandomHex(8) + "\\stable";
}

// The helper program holding the mutex in another process; its standard input is the
// "release now" signal.
class MutexHolder {
 public:
  // Starts the helper with its standard input and output on two pipes. The test reads progress
  // from one and ends the other to ask for the release.
  MutexHolder(const std::string& root, const wchar_t* mode) {
    // TRUE makes the pipe ends inheritable, which the child needs for the two it uses.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    EXPECT_TRUE(CreatePipe(&childIn, &stdinWrite_, &inherit, 0));
    EXPECT_TRUE(CreatePipe(&stdoutRead_, &childOut, &inherit, 0));
    // The ends kept here must not reach the child. If it inherited the write end of its own input,
    // closing ours would not end that input and the helper would wait forever.
    SetHandleInformation(stdinWrite_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(stdoutRead_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::filesystem::path program = test::binDir() / "install-mutex-holder.exe";
    // CreateProcessW may write into the command line, so it is given a modifiable string.
    std::wstring commandLine = test::quoteArgument(program.wstring()) + L" " +
                               test::quoteArgument(test::widen(root)) + L" " + mode;
    EXPECT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &process_));
    // The child has its own copies now. While ours stayed open, reading its output would not end
    // when the helper exits.
    CloseHandle(childIn);
    CloseHandle(childOut);
  }
  ~MutexHolder() {
    // Comes before the wait: a helper in "hold" mode exits only after its input ends, so waiting
    // first would use up the full 30 seconds.
    letGo();
    // The process handle is still null if the helper could not be started.
    if (process_.hProcess != nullptr) {
      WaitForSingleObject(process_.hProcess, 30000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (stdoutRead_ != nullptr) CloseHandle(stdoutRead_);
  }

  // The next line the helper prints ("held", "released").
  std::string line() {
    std::string text;
    char c;
    DWORD got = 0;
    // Reads one byte at a time so that nothing of the following line is taken from the pipe. If
    // the helper exits, the loop ends and the text read so far, possibly empty, is returned.
    while (ReadFile(stdoutRead_, &c, 1, &got, nullptr) && got == 1) {
      if (c == '\n') break;
      // The helper prints through the C runtime's text mode, which writes "\r\n" for a newline.
      if (c != '\r') text += c;
    }
    return text;
  }
  void letGo() {
    if (stdinWrite_ != nullptr) CloseHandle(stdinWrite_);
    // Lets the destructor call this again after a test has already done so.
    stdinWrite_ = nullptr;
  }
  // If the helper still runs after 30 seconds the code is STILL_ACTIVE, 259, so a comparison with
  // 0 fails as it should.
  DWORD waitExit() {
    WaitForSingleObject(process_.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE stdinWrite_ = nullptr;
  HANDLE stdoutRead_ = nullptr;
  PROCESS_INFORMATION process_{};
};

TEST(InstallMutexTest, NameIsTheDigestOfTheFoldedResolvedRoot) {
  // Expected digits computed outside the product on the build host:
  //   printf '%s' 'c:\users\u\appdata\local\app.id\stable' | sha256sum | cut -c1-32
  const std::string expected = "Local\\HollowmereUninstall_5829af7ad67f68ec435a762b6a33a06c";
  // Each spelling reduces to the path in the command above: the first by letter case alone, the
  // second also by its slashes and trailing separator, the third by dropping ".", "x\\.." and the
  // doubled separator.
  for (std::string_view spelling : {"C:\\Users\\u\\AppData\\Local\\app.id\\stable",
                                    "c:/users/U/appdata/local/APP.ID/stable/",
                                    "C:\\Users\\u\\.\\AppData\\Local\\x\\..\\app.id\\\\stable"}) {
    auto name = installMutexName(spelling);
    ASSERT_TRUE(name) << spelling;
    EXPECT_EQ(*name, expected) << spelling;
  }
}

TEST(InstallMutexTest, HeldByAnotherProcessFailsATryOnceAndAWaitSucceedsAfterRelease) {
  std::string root = uniqueRoot();
  MutexHolder holder(root, L"hold");
  // Reading this line is what orders the two processes; without it the tries below could come
  // before the helper owns the mutex.
  ASSERT_EQ(holder.line(), "held");

  auto tryOnce = acquireInstallMutex(root, 0);
  ASSERT_FALSE(tryOnce);
  EXPECT_EQ(tryOnce.error(), Error::InstallationAlreadyInProgress);
  // A wait that runs out has an error of its own, different from that of a single try with timeout
  // 0.
  auto timed = acquireInstallMutex(root, 50);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), Error::UninstallLockFailed);

  holder.letGo();
  // The helper may not have released yet when this starts, so the call has to be able to wait.
  auto waited = acquireInstallMutex(root, kWaitForever);
  ASSERT_TRUE(waited) << errorName(waited.error());
  EXPECT_EQ(holder.line(), "released");
  EXPECT_EQ(holder.waitExit(), 0u);
}

TEST(InstallMutexTest, MutexAbandonedByAProcessThatDiedIsAcquired) {
  std::string root = uniqueRoot();
  MutexHolder holder(root, L"abandon");
  ASSERT_EQ(holder.line(), "held");
  // The helper must be gone before the next call, since a timeout of 0 does not wait for its end.
  holder.waitExit();
  auto taken = acquireInstallMutex(root, 0);
  ASSERT_TRUE(taken) << errorName(taken.error());
}

TEST(InstallMutexTest, OwningThreadMayAcquireAgainAndOtherThreadsMayNot) {
  std::string root = uniqueRoot();
  auto outer = acquireInstallMutex(root, 0);
  ASSERT_TRUE(outer);
  // Windows mutexes belong to a thread and count how often it took them, so this does not block.
  auto inner = acquireInstallMutex(root, 0);
  ASSERT_TRUE(inner) << "the owning thread takes its own mutex again";

  // Both start with the wrong answer, so the checks below fail if the thread does not set them.
  Error fromOtherThread = Error::Unexpected;
  bool otherGotIt = true;
  std::thread other([&] {
    auto attempt = acquireInstallMutex(root, 0);
    otherGotIt = attempt.has_value();
    if (!attempt) fromOtherThread = attempt.error();
  });
  other.join();
  EXPECT_FALSE(otherGotIt);
  EXPECT_EQ(fromOtherThread, Error::InstallationAlreadyInProgress);

  // Two acquisitions need two releases; after the first the mutex is still owned by this thread.
  inner->release();
  outer->release();
  // Asked from a new thread, because this one would also succeed if it still owned the mutex.
  std::thread after([&] { otherGotIt = acquireInstallMutex(root, 0).has_value(); });
  after.join();
  EXPECT_TRUE(otherGotIt);
}

class PrepareLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = test::makeScratchDir("preparelock");
    auto root = fs_.openDirectory({}, test::narrow(scratch_.wstring()));
    ASSERT_TRUE(root);
    root_ = *root;
  }
  void TearDown() override {
    // Closed before the folder is removed, as an open handle can keep Windows from deleting it.
    fs_.close(root_);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  FileSystem& fs_ = nativeFileSystem();
  std::filesystem::path scratch_;
  FileHandle root_{};
};

TEST_F(PrepareLockTest, SecondLockIsBusyAndTheFileStays) {
  auto first = acquirePrepareLock(fs_, root_);
  ASSERT_TRUE(first) << errorName(first.error());
  // Unlike the mutex, this lock is refused even to the thread that holds it.
  auto second = acquirePrepareLock(fs_, root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::InstallationBusy);
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch_ / ".hollowmere-prepare.lock"));

  // Releasing leaves the file in place, so the lock is the open hold on the file and not its
  // existence.
  first->reset();
  auto again = acquirePrepareLock(fs_, root_);
  ASSERT_TRUE(again) << errorName(again.error());
  again->reset();
  EXPECT_TRUE(std::filesystem::is_regular_file(scratch_ / ".hollowmere-prepare.lock"));
}

TEST_F(PrepareLockTest, AFolderOfThatNameFailsAndNothingIsCreated) {
  std::filesystem::create_directory(scratch_ / ".hollowmere-prepare.lock");
  auto lock = acquirePrepareLock(fs_, root_);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / ".hollowmere-prepare.lock"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / ".hollowmere-prepare.lock"));
}

TEST(PrepareLockLinkTest, ALinkOfThatNameIsInvalidAndNotFollowed) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\elsewhere\\target", "keep");
  fs.addSymlink("C:\\root\\.hollowmere-prepare.lock", "C:\\elsewhere\\target", false);
  auto root = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(root);
  auto lock = acquirePrepareLock(fs, *root);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::InvalidInstallPath);
  fs.close(*root);
  // With the root closed, a count of zero shows that the refused attempt left no handle open.
  EXPECT_EQ(fs.openHandleCount(), 0u);
  EXPECT_EQ(fs.fileContent("C:\\elsewhere\\target"), "keep");
}

// Captures what this process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = test::makeScratchDir("trace") / "stderr.txt";
    file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    previous_ = GetStdHandle(STD_ERROR_HANDLE);
    // This replaces the Win32 standard handle of the whole process, not the C runtime's stderr, so
    // it captures output of code that asks GetStdHandle.
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  std::string finish() {
    // The earlier handle is put back before the file is closed, so standard error does not refer
    // to a closed handle.
    SetStdHandle(STD_ERROR_HANDLE, previous_);
    CloseHandle(file_);
    return test::readFileBytes(path_);
  }

 private:
  std::filesystem::path path_;
  HANDLE file_;
  HANDLE previous_;
};

TEST(BootstrapTraceTest, StepIsAlwaysRecordedAndPrintedOnlyOnceEnabled) {
  // The switch is process-wide and one-way; each test case runs in a process of its own.
  EXPECT_EQ(currentBootstrapStep(), "command dispatch");
  StderrCapture capture;
  announceBootstrapStep("quiet step");
  EXPECT_EQ(currentBootstrapStep(), "quiet step");
  enableBootstrapTrace();
  announceBootstrapStep("copying uninstall manager");
  // The exact comparison also proves that "quiet step", announced before the switch, was not
  // printed.
  EXPECT_EQ(capture.finish(), "Bootstrap trace: copying uninstall manager\n");
  EXPECT_EQ(currentBootstrapStep(), "copying uninstall manager");
}

}  // namespace
}  // namespace hm
