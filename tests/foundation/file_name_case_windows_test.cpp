// The upcase table the portable code folds names with, against what Windows answers: the
// upcase call behind the file system's name comparison, the ordinal comparison that
// ignores case, and the file system itself, which opens a file by the other spelling.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extractor/foundation/file_name_case.h"
#include "tests/support/test_support.h"

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR source);

namespace hm::test {
namespace {

namespace fs = std::filesystem;

TEST(FileNameCaseOnWindows, TheTableIsTheSystemsUpcaseTable) {
  int mismatches = 0;
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const auto c = static_cast<WCHAR>(unit);
    const WCHAR upper = upcaseFileNameUnit(static_cast<char16_t>(unit));
    const WCHAR system = RtlUpcaseUnicodeChar(c);
    const bool same = CompareStringOrdinal(&c, 1, &upper, 1, TRUE) == CSTR_EQUAL;
    if (upper != system || !same) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "U+" << unit << ": table U+" << unsigned{upper} << ", RtlUpcaseUnicodeChar U+"
                      << unsigned{system} << (same ? "" : ", CompareStringOrdinal tells them apart");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Every code unit that folds names the file of its upper case, and names that the table
// keeps apart are two files.
TEST(FileNameCaseOnWindows, TheFileSystemOpensAFileByItsFoldedName) {
  const fs::path scratch = makeScratchDir("file-name-case");
  auto create = [](const fs::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return error;
  };
  int folding = 0;
  for (unsigned unit = 0; unit < 0x10000; ++unit) {
    const auto upper = static_cast<wchar_t>(upcaseFileNameUnit(static_cast<char16_t>(unit)));
    if (upper == unit) continue;
    ++folding;
    // A folder per 256 code units keeps each folder small (Wine reads a folder to find a
    // name in it).
    const fs::path folder = scratch / std::to_wstring(unit >> 8);
    fs::create_directories(folder);
    const std::wstring name = std::wstring(L"x") + static_cast<wchar_t>(unit);
    const std::wstring other = std::wstring(L"x") + upper;
    ASSERT_EQ(create(folder / name), 0u) << std::hex << "U+" << unit;
    HANDLE opened = CreateFileW((folder / other).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_NE(opened, INVALID_HANDLE_VALUE) << std::hex << "U+" << unit << " as U+" << unsigned{upper};
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
  }
  EXPECT_GT(folding, 1000);

  const fs::path apart = scratch / "apart";
  fs::create_directories(apart);
  const wchar_t* const pairs[][2] = {{L"\u03C2", L"\u03A3"}, {L"\u0131", L"I"}, {L"\u017F", L"S"}, {L"\u212A", L"k"}};
  for (const auto& pair : pairs) {
    EXPECT_EQ(create(apart / pair[0]), 0u) << narrow(pair[0]);
    EXPECT_EQ(create(apart / pair[1]), 0u) << narrow(pair[1]) << " beside " << narrow(pair[0]);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace hm::test
