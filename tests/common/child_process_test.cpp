/*
 * Runs real child processes through startChildProcess: one writes into a pipe it inherits, the
 * other names a program that cannot be found. Together they check that the listed handle reaches
 * the child and that a failed start reports both its step and its Windows error code.
 */
#include "common/child_process_win.h"

#include <gtest/gtest.h>

#include <string>

namespace hm::common {
namespace {

std::wstring cmdPath() {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, n) + L"\\cmd.exe";
}

TEST(ChildProcess, TheChildWritesToTheOneHandleItInherits) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  OwnedHandle read(readEnd);
  OwnedHandle write(writeEnd);
  // One SECURITY_ATTRIBUTES made both pipe ends inheritable, so the read end has the flag taken
  // off again here.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  const std::wstring program = cmdPath();
  std::wstring line = L"\"" + program + L"\" /c echo handed-over";
  const HANDLE inherited[] = {write.get(), write.get()};  // a repeat is dropped, not refused
  ChildStart start;
  start.application = program.c_str();
  start.commandLine = line.data();
  start.creationFlags = CREATE_NO_WINDOW;
  start.input = start.output = start.error = write.get();
  start.inherit = inherited;
  auto started = startChildProcess(start);
  ASSERT_TRUE(started) << started.error().code;
  // The read loop ends when the last write handle closes. With this copy still open, ReadFile
  // would block even after the child had exited.
  write.reset();
  std::string text;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  EXPECT_EQ(WaitForSingleObject(started->process.get(), 30000), WAIT_OBJECT_0);
  EXPECT_NE(text.find("handed-over"), std::string::npos) << text;
}

TEST(ChildProcess, AMissingProgramFailsAtCreationWithItsCode) {
  std::wstring line = L"\"C:\\no-such-folder\\none.exe\"";
  ChildStart start;
  start.application = L"C:\\no-such-folder\\none.exe";
  start.commandLine = line.data();
  auto started = startChildProcess(start);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().step, ChildStartStep::create);
  // The folder itself is missing, so Windows reports the path and not the file as not found.
  EXPECT_EQ(started.error().code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace hm::common
