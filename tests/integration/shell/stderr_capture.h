#pragma once
// Collects what the code under test writes to standard error, by pointing the process's
// standard-error handle at a scratch file while `body` runs.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/test_support.h"

namespace hm::test {

inline std::string captureStandardError(const std::function<void()>& body) {
  static int counter = 0;
  std::filesystem::path file = makeScratchDir("stderr") / ("err-" + std::to_string(counter++) + ".txt");
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE previous = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, handle);
  body();
  SetStdHandle(STD_ERROR_HANDLE, previous);
  CloseHandle(handle);
  return readFileBytes(file);
}

}  // namespace hm::test
