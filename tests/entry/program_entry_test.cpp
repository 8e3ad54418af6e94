// The real extractor.exe under Wine: exit statuses and the single "error: " line, the
// order in which update words, the preview variable and the program name are looked at,
// the preview end to end, and the environment map built from a real process block.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using hm::test::binDir;
using hm::test::RunOptions;
using hm::test::RunResult;
using hm::test::runProgram;

std::filesystem::path extractor() { return binDir() / L"extractor.exe"; }

// Nothing inherited from the test's own environment decides the mode.
RunOptions baseOptions() {
  RunOptions options;
  options.environment[L"HOLLOWMERE_INSTALLER_UI_PREVIEW"] = std::nullopt;
  options.environment[L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE"] = L"1";
  options.environment[L"HOLLOWMERE_BOOTSTRAP_TRACE"] = std::nullopt;
  return options;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct ErrorCase {
  std::vector<std::wstring> args;
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  const char* expectedError;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
  for (const auto& a : c.args) *out << "<" << hm::test::narrow(a) << ">";
  for (const auto& [name, value] : c.environment) *out << " " << hm::test::narrow(name) << "=" << hm::test::narrow(value);
}

class ErrorLine : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLine, IsTheOnlyOutputAndStatusIsOne) {
  RunOptions options = baseOptions();
  for (const auto& [name, value] : GetParam().environment) options.environment[name] = value;
  RunResult result = runProgram(extractor(), GetParam().args, options);
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.err, std::string("error: ") + GetParam().expectedError + "\n");
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLine,
    ::testing::Values(
        ErrorCase{{L"--no-such-mode"}, {}, "InvalidArguments"},
        ErrorCase{{L"--uninstall", L"--delete-data"}, {}, "InvalidArguments"},
        ErrorCase{{L"--bootstrap-install", L"", L"--quiet"}, {}, "InvalidArguments"},
        ErrorCase{{L"--quiet", L"--prepare-update", L"p"}, {}, "InvalidArguments"},
        // A malformed update form is never replaced by the preview.
        ErrorCase{{L"--prepare-update", L"p"}, {{L"HOLLOWMERE_INSTALLER_UI_PREVIEW", L"all"}}, "InvalidArguments"},
        ErrorCase{{L"--apply-update", L"p", L"--quiet", L"x"}, {{L"HOLLOWMERE_INSTALLER_UI_PREVIEW", L"all"}},
                  "InvalidArguments"},
        ErrorCase{{}, {{L"HOLLOWMERE_INSTALLER_UI_PREVIEW", L""}}, "InvalidInstallerUiPreview"},
        ErrorCase{{L"--uninstall"}, {{L"HOLLOWMERE_INSTALLER_UI_PREVIEW", L"ALL"}}, "InvalidInstallerUiPreview"},
        // Per-drive entries ("=C:=C:\dir") are names of their own: neither they nor an
        // entry named "=HOLLOWMERE_INSTALLER_UI_PREVIEW" disturb the map or start a preview.
        ErrorCase{{L"--no-such-mode"},
                  {{L"=C:", L"C:\\windows"}, {L"=D:", L"D:\\x=y"}, {L"=ExitCode", L"00000000"},
                   {L"=HOLLOWMERE_INSTALLER_UI_PREVIEW", L"all"}},
                  "InvalidArguments"}));

TEST(ProgramEntry, BootstrapFailureNamesItsStepBeforeTheErrorLineAndTraceFollowsTheVariable) {
  auto scratch = hm::test::makeScratchDir("entry-bootstrap");
  for (bool traced : {false, true}) {
    RunOptions options = baseOptions();
    // Defined but empty still turns the trace on.
    if (traced) options.environment[L"HOLLOWMERE_BOOTSTRAP_TRACE"] = L"";
    RunResult result =
        runProgram(extractor(), {L"--bootstrap-install", (scratch / L"no-root").wstring(), L"--quiet"}, options);
    EXPECT_EQ(result.exitCode, 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, std::regex("Bootstrap install failed during .+: (\\w+)\n")))
        << result.err;
    const std::string errorLine = "error: " + match[1].str() + "\n";
    EXPECT_TRUE(result.err.ends_with(errorLine)) << result.err;
    EXPECT_EQ(countOf(result.err, "error: "), 1u) << result.err;
    EXPECT_EQ(result.err.find("Bootstrap trace: ") != std::string::npos, traced) << result.err;
  }
}

// A copy of the program under another name, in a scratch folder of its own.
std::filesystem::path copyOfExtractor(const std::filesystem::path& folder, const wchar_t* name) {
  auto path = folder / name;
  std::filesystem::copy_file(extractor(), path);
  return path;
}

TEST(ProgramEntry, OwnNameChoosesBetweenUninstallAndInstaller) {
  auto scratch = hm::test::makeScratchDir("entry-names");
  struct NameCase {
    const wchar_t* name;
    bool installer;
  };
  const NameCase cases[] = {{L"UnInstall.EXE", false}, {L"uninstall.exe.bak", true}, {L"Setup.exe", true}};
  int index = 0;
  for (const NameCase& c : cases) {
    auto folder = scratch / std::to_wstring(index++);
    std::filesystem::create_directory(folder);
    RunOptions options = baseOptions();
    options.environment[L"LOCALAPPDATA"] = (scratch / L"local").wstring();
    options.environment[L"TEMP"] = (scratch / L"temp").wstring();
    options.environment[L"TMP"] = (scratch / L"temp").wstring();
    RunResult result = runProgram(copyOfExtractor(folder, c.name), {}, options);
    const std::string who = hm::test::narrow(c.name);
    // None of these copies carries a package or sits in an install root: both modes fail.
    EXPECT_EQ(result.exitCode, 1u) << who << "\n" << result.err;
    EXPECT_EQ(result.err.starts_with("Self-extractor v1.3 starting...\n"), c.installer) << who << "\n" << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("error: \\w+\n$"))) << who << "\n" << result.err;
    EXPECT_EQ(countOf(result.err, "error: "), 1u) << who << "\n" << result.err;
  }
}

// Program entry shows the unreadable-package page only when the installer failed before
// showing a failure page of its own: one run, at most one failure page.
TEST(ProgramEntry, InstallerFailureShowsExactlyOneFailurePage) {
  struct PageCase {
    const char* metadata;  // the adjacent "Setup.metadata.json"
    const char* page;      // the one failure text expected
  };
  const PageCase cases[] = {
      // Unreadable metadata: the installer fails before any window.
      {"{not json", "The installer package is invalid or could not be read. Download it again and retry."},
      // Valid metadata but no archive: the installer shows its own page first.
      {R"({"identifier":"dev.hollowmere.entry-pages","name":"Entry Pages","channel":"stable"})",
       "The application could not be installed."},
  };
  auto scratch = hm::test::makeScratchDir("entry-pages");
  int index = 0;
  for (const PageCase& c : cases) {
    auto folder = scratch / std::to_wstring(index++);
    std::filesystem::create_directories(folder / L"local");
    auto setup = copyOfExtractor(folder, L"Setup.exe");
    hm::test::writeFileBytes(folder / L"Setup.metadata.json", c.metadata);
    RunOptions options = baseOptions();
    options.environment[L"LOCALAPPDATA"] = (folder / L"local").wstring();
    options.environment[L"TEMP"] = folder.wstring();
    options.environment[L"TMP"] = folder.wstring();
    RunResult result = runProgram(setup, {}, options);
    EXPECT_EQ(result.exitCode, 1u) << result.err;
    EXPECT_EQ(countOf(result.err, "Installation failed: "), 1u) << result.err;
    EXPECT_EQ(countOf(result.err, std::string("Installation failed: ") + c.page + "\n"), 1u) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\nerror: \\w+\n$"))) << result.err;
  }
}

const char* const kProgressLines[] = {
    "Preparing installation...\n",     "Decompressing application...\n",
    "Extracting application files...\n", "Installing application files...\n",
    "Creating shortcuts and integration...\n",
};

TEST(InstallerUiPreview, ErrorPreviewShowsEveryStepOnceThenTheFailurePage) {
  RunOptions options = baseOptions();
  // Lower-case name and per-drive entries: the map's names ignore case and keep "=C:".
  options.environment[L"hollowmere_installer_ui_preview"] = L"error";
  options.environment[L"=C:"] = L"C:\\windows";
  RunResult result = runProgram(extractor(), {L"--uninstall", L"--quiet"}, options);
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  for (const char* line : kProgressLines) EXPECT_EQ(countOf(result.err, line), 1u) << line << result.err;
  EXPECT_NE(result.err.find("Installation failed: Preview of an installation failure. No files were changed.\n"
                            "Installation failed.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("error: "), std::string::npos) << result.err;
}

// The "all" preview ends with the uninstall confirmation, which waits for an answer:
// start the program, answer with dialog-clicker, then collect the outcome.
TEST(InstallerUiPreview, AllPreviewEndsWithTheConfirmation) {
  auto scratch = hm::test::makeScratchDir("entry-preview");
  auto errPath = scratch / L"stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE errFile = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(errFile, INVALID_HANDLE_VALUE);

  // This process's environment with the preview switched on.
  std::wstring environment;
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* entry = own; *entry; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, L"HOLLOWMERE_", 11) == 0) continue;
    environment.append(entry);
    environment.push_back(L'\0');
  }
  FreeEnvironmentStringsW(own);
  for (const wchar_t* entry : {L"HOLLOWMERE_INSTALLER_UI_AUTOCLOSE=1", L"HOLLOWMERE_INSTALLER_UI_PREVIEW=all"}) {
    environment.append(entry);
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = errFile;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = hm::test::quoteArgument(extractor().wstring());
  ASSERT_TRUE(CreateProcessW(extractor().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &process));
  CloseHandle(errFile);

  RunResult clicked = runProgram(binDir() / L"dialog-clicker.exe",
                                 {L"--title", L"Example App", L"--pid", std::to_wstring(process.dwProcessId),
                                  L"--button", L"Cancel"});
  if (clicked.exitCode != 0) TerminateProcess(process.hProcess, 99);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  ASSERT_EQ(clicked.exitCode, 0u) << clicked.err;
  EXPECT_EQ(status, 0u);

  std::string err = hm::test::readFileBytes(errPath);
  for (const char* line : kProgressLines) EXPECT_EQ(countOf(err, line), 1u) << line << err;
  EXPECT_TRUE(err.ends_with("Creating shortcuts and integration...\nInstallation completed successfully.\n")) << err;
}

}  // namespace
