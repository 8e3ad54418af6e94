// The shipped programs must be GUI-subsystem executables that carry the manifest for
// common controls 6 and asInvoker, and import nothing but Windows' own DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace {

using hm::test::binDir;

// Loads the file as data and image resource only, so none of its code runs and its imports are not
// resolved. A file that cannot be loaded or has no such resource gives an empty string, which then
// fails each manifest search in the test.
std::string manifestOf(const std::filesystem::path& exe) {
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return {};
  std::string text;
  if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL data = LoadResource(module, res)) {
      // The resource is a counted block with no promised terminator, so its length comes from
      // SizeofResource. The copy has to happen before FreeLibrary unmaps the bytes.
      text.assign(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
    }
  }
  FreeLibrary(module);
  return text;
}

struct ImageFacts {
  WORD subsystem = 0;
  std::set<std::string> imports;
};

// Turns an address relative to the loaded image into a position in the file, since readImage works
// on raw file bytes. With a section at address 0x1000 stored at offset 0x400, 0x1234 becomes 0x234
// + 0x400 = 0x634. An address outside every section gives 0.
std::uint32_t rvaToOffset(const IMAGE_NT_HEADERS64* nt, std::uint32_t rva) {
  auto* section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize) {
      return rva - section->VirtualAddress + section->PointerToRawData;
    }
  }
  return 0;
}

ImageFacts readImage(const std::filesystem::path& exe) {
  std::string bytes = hm::test::readFileBytes(exe);
  ImageFacts facts;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  facts.subsystem = nt->OptionalHeader.Subsystem;
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(bytes.data() + rvaToOffset(nt, dir.VirtualAddress));
  // The import table has no count; a descriptor whose Name is zero ends it.
  for (; desc->Name != 0; ++desc) {
    std::string name(bytes.data() + rvaToOffset(nt, desc->Name));
    // Windows ignores case in DLL names, so lowering them lets "KERNEL32.dll" match the lower-case
    // list in the test.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    facts.imports.insert(name);
  }
  return facts;
}

class ProgramImage : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramImage, IsGuiWithManifestAndImportsOnlyWindowsDlls) {
  auto exe = binDir() / GetParam();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << GetParam() << " is not built";
  std::string manifest = manifestOf(exe);
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);

  ImageFacts facts = readImage(exe);
  EXPECT_EQ(facts.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  // Matching is by whole name, so a program that gains a new system DLL fails here until that DLL
  // is listed.
  const std::set<std::string> windowsDlls = {
      "kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
      "comctl32.dll", "gdi32.dll", "bcrypt.dll", "winhttp.dll", "ntdll.dll", "msvcrt.dll",
      "ws2_32.dll", "shlwapi.dll", "crypt32.dll", "userenv.dll", "api-ms-win-crt-runtime-l1-1-0.dll"};
  for (const auto& dll : facts.imports) {
    EXPECT_TRUE(windowsDlls.contains(dll)) << "imports " << dll;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramImage, ::testing::Values("extractor.exe", "launcher.exe"));

}  // namespace
