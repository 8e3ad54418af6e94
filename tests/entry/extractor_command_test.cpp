// The command-line grammar: every argument list maps to exactly one command or to an
// error, and the update words, the preview variable and the program name are looked at
// in their fixed order.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "extractor/entry/extractor_command.h"

namespace {

using hm::Error;
using hm::ExtractorCommand;

// A readable rendering of a command, so that one table covers every field.
std::string describe(const ExtractorCommand& command) {
  // std::visit needs an overload for every alternative, so a new command type does not compile
  // here until it has a rendering. Each rendering includes the command's fields, so a wrong path
  // or flag changes the text and fails the comparison.
  struct Describer {
    std::string operator()(const hm::PrepareUpdateCommand& c) const { return "prepare[" + c.requestPath + "]"; }
    std::string operator()(const hm::ApplyUpdateCommand& c) const { return "apply[" + c.planPath + "]"; }
    std::string operator()(const hm::UiPreviewCommand& c) const {
      return c.kind == hm::UiPreviewKind::all ? "preview[all]" : "preview[error]";
    }
    std::string operator()(const hm::InstallCommand&) const { return "install"; }
    std::string operator()(const hm::UninstallCommand& c) const {
      return std::string("uninstall[") + (c.quiet ? "quiet" : "interactive") + (c.deleteData ? ",data]" : "]");
    }
    std::string operator()(const hm::BootstrapInstallCommand& c) const { return "bootstrap[" + c.installRoot + "]"; }
    std::string operator()(const hm::RefreshRegistrationCommand&) const { return "refresh"; }
    std::string operator()(const hm::RefreshRegistrationFromUpdateCommand& c) const {
      return "refresh-from-update[" + c.installRoot + "]";
    }
    // The bars keep the three texts apart even when they are empty: three empty values with data
    // deletion read "cleanup[||]+data".
    std::string operator()(const hm::CleanupUninstallerCommand& c) const {
      return "cleanup[" + c.uninstallExePath + "|" + c.manifestPath + "|" + c.installNonce + "]" +
             (c.deleteData ? "+data" : "");
    }
  };
  return std::visit(Describer{}, command);
}

// The defaults describe an ordinary installer run: a download named Setup.exe with no preview
// variable. Rows override the path or the preview only where that matters.
struct Case {
  std::vector<std::string> args;
  std::string expected;  // describe() of the command, or "!" + error name
  const char* ownPath = "C:\\Users\\me\\Downloads\\Setup.exe";
  // Unset and empty are different inputs: nullopt means the variable is absent, while "" means it
  // is set to an invalid value and must give an error.
  std::optional<std::string> preview = std::nullopt;
};

// GoogleTest finds this by its name and signature and uses it to print a failing row. The angle
// brackets make an empty argument visible as "<>".
void PrintTo(const Case& c, std::ostream* out) {
  for (const auto& a : c.args) *out << "<" << a << ">";
  *out << " as " << c.ownPath;
  if (c.preview) *out << " preview=" << *c.preview;
}

// Runs one row through the selector and flattens the result to a single string, so successes and
// errors share one expected column. The optional counter records how often the selector asks for
// the program's own path.
std::string outcome(const Case& c, int* ownPathReads = nullptr) {
  std::optional<std::string_view> preview;
  // The view borrows the text held by the row, which outlives the call.
  if (c.preview) preview = *c.preview;
  // The path is supplied as a callback rather than a value, so the selector decides whether it is
  // needed at all.
  auto result = hm::selectExtractorCommand(c.args, preview, [&]() -> hm::Result<std::string> {
    if (ownPathReads) ++*ownPathReads;
    return std::string(c.ownPath);
  });
  // No rendering in describe() starts with "!", so an error cannot be mistaken for a command.
  if (!result) return "!" + std::string(hm::errorName(result.error()));
  return describe(*result);
}

class CommandTable : public ::testing::TestWithParam<Case> {};

// The arguments are joined again for the message because expected and actual text alone would not
// show which input went wrong.
TEST_P(CommandTable, MapsArgumentsToCommand) {
  const Case& c = GetParam();
  std::string joined;
  for (const auto& a : c.args) joined += "<" + a + ">";
  EXPECT_EQ(outcome(c), c.expected) << "arguments " << joined << " as " << c.ownPath;
}

// A path whose last part is the uninstaller's name, for rows where the name should choose the mode
// or where something stronger must override it.
const char* kUninstallExe = "C:\\Users\\me\\AppData\\Local\\dev.app\\stable\\uninstall.exe";

// The rows pin precedence as well as spelling. With the preview set to "all", a malformed
// "--prepare-update p" still gives InvalidArguments, because update words are judged first,
// whereas "--no-such-mode" with the preview "error" gives the preview, because other words are
// judged after it. Only the last part of the program path counts, in any letter case and with
// either slash, so a folder named uninstall.exe does not select uninstalling. Option words, by
// contrast, must match exactly in case.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CommandTable,
    ::testing::Values(
        // No arguments: the program's own name decides.
        Case{{}, "install"},
        Case{{}, "uninstall[interactive]", kUninstallExe},
        Case{{}, "uninstall[interactive]", "C:\\x\\UnInstall.EXE"},
        Case{{}, "uninstall[interactive]", "C:/x/uninstall.exe/"},
        Case{{}, "uninstall[interactive]", "uninstall.exe"},
        Case{{}, "install", "C:\\x\\uninstall.exe.bak"},
        Case{{}, "install", "C:\\x\\my-uninstall.exe"},
        Case{{}, "install", "C:\\uninstall.exe\\Setup.exe"},
        // Uninstall forms, valid under any name.
        Case{{"--uninstall"}, "uninstall[interactive]"},
        Case{{"--uninstall", "--quiet"}, "uninstall[quiet]"},
        Case{{"--uninstall", "--quiet", "--delete-data"}, "uninstall[quiet,data]", kUninstallExe},
        Case{{"--quiet"}, "uninstall[quiet]"},
        Case{{"--quiet", "--delete-data"}, "uninstall[quiet,data]"},
        Case{{"--uninstall", "--delete-data"}, "!InvalidArguments"},
        Case{{"--delete-data"}, "!InvalidArguments"},
        Case{{"--uninstall", "--quiet", "--delete-data", "--quiet"}, "!InvalidArguments"},
        Case{{"--quiet", "--quiet"}, "!InvalidArguments"},
        Case{{"--Uninstall"}, "!InvalidArguments"},
        Case{{"--uninstall", "--QUIET"}, "!InvalidArguments"},
        Case{{"--quiet", "--delete-data", "x"}, "!InvalidArguments"},
        // Registration refresh.
        Case{{"--refresh-registration"}, "refresh"},
        Case{{"--refresh-registration", "--quiet"}, "refresh"},
        Case{{"--refresh-registration", "--delete-data"}, "!InvalidArguments"},
        Case{{"--refresh-registration", "--quiet", "--quiet"}, "!InvalidArguments"},
        Case{{"--refresh-registration-from-update", "C:\\r", "--quiet"}, "refresh-from-update[C:\\r]"},
        Case{{"--refresh-registration-from-update", "", "--quiet"}, "!InvalidArguments"},
        Case{{"--refresh-registration-from-update", "C:\\r"}, "!InvalidArguments"},
        // Bootstrap.
        Case{{"--bootstrap-install", "C:\\Users\\me\\AppData\\Local\\dev.app\\stable", "--quiet"},
             "bootstrap[C:\\Users\\me\\AppData\\Local\\dev.app\\stable]"},
        Case{{"--bootstrap-install", "", "--quiet"}, "!InvalidArguments"},
        Case{{"--bootstrap-install", "C:\\r"}, "!InvalidArguments"},
        Case{{"--bootstrap-install", "C:\\r", "--quiet", "--quiet"}, "!InvalidArguments"},
        Case{{"--bootstrap-install", "C:\\r", "--delete-data"}, "!InvalidArguments"},
        // Clean-up copy: three texts taken as they stand, empty ones too.
        Case{{"--cleanup-uninstaller", "C:\\r\\uninstall.exe", "C:\\r\\.hollowmere-uninstall.json", "abc"},
             "cleanup[C:\\r\\uninstall.exe|C:\\r\\.hollowmere-uninstall.json|abc]"},
        Case{{"--cleanup-uninstaller", "", "", "", "--delete-data"}, "cleanup[||]+data"},
        Case{{"--cleanup-uninstaller", "a", "b"}, "!InvalidArguments"},
        Case{{"--cleanup-uninstaller", "a", "b", "c", "--quiet"}, "!InvalidArguments"},
        Case{{"--cleanup-uninstaller", "a", "b", "c", "--delete-data", "x"}, "!InvalidArguments"},
        // Update modes: only in the first place, always with exactly a value and "--quiet".
        Case{{"--prepare-update", "C:\\r\\.hollowmere-prepare-1.json", "--quiet"},
             "prepare[C:\\r\\.hollowmere-prepare-1.json]"},
        Case{{"--prepare-update", "", "--quiet"}, "prepare[]"},
        Case{{"--apply-update", "C:\\r\\plan.json", "--quiet"}, "apply[C:\\r\\plan.json]"},
        Case{{"--prepare-update", "p"}, "!InvalidArguments"},
        Case{{"--prepare-update", "p", "--quiet", "x"}, "!InvalidArguments"},
        Case{{"--apply-update", "p", "--delete-data"}, "!InvalidArguments"},
        Case{{"--apply-update"}, "!InvalidArguments"},
        Case{{"--quiet", "--prepare-update", "p"}, "!InvalidArguments"},
        // Unknown words.
        Case{{"--no-such-mode"}, "!InvalidArguments"},
        Case{{""}, "!InvalidArguments"},
        // The preview variable replaces every mode but the update modes.
        Case{{}, "preview[all]", kUninstallExe, "all"},
        Case{{"--uninstall", "--quiet"}, "preview[all]", kUninstallExe, "all"},
        Case{{"--no-such-mode"}, "preview[error]", "C:\\Setup.exe", "error"},
        Case{{}, "!InvalidInstallerUiPreview", "C:\\Setup.exe", ""},
        Case{{}, "!InvalidInstallerUiPreview", "C:\\Setup.exe", "ALL"},
        Case{{}, "!InvalidInstallerUiPreview", "C:\\Setup.exe", "all "},
        Case{{"--prepare-update", "p", "--quiet"}, "prepare[p]", "C:\\Setup.exe", "bogus"},
        Case{{"--prepare-update", "p"}, "!InvalidArguments", "C:\\Setup.exe", "all"},
        Case{{"--prepare-update", "p", "--quiet", "--quiet"}, "!InvalidArguments", "C:\\Setup.exe", "all"}));

// Covers what the table cannot show: when the path callback is called, and what happens if it
// fails.
TEST(CommandSelection, OwnPathIsReadOnlyForTheSecondPassAndItsErrorEndsTheRun) {
  int reads = 0;
  // The expected text stays empty in these two rows because only the counter matters. An update
  // command and a preview are both settled before the path is needed, so it remains 0.
  outcome(Case{{"--apply-update", "p", "--quiet"}, ""}, &reads);
  outcome(Case{{}, "", "C:\\Setup.exe", "all"}, &reads);
  EXPECT_EQ(reads, 0);

  // "--uninstall" means the same under any program name, yet the failed path lookup still ends the
  // selection. The callback's own error comes back unchanged instead of turning into
  // InvalidArguments.
  auto failing = [] () -> hm::Result<std::string> { return hm::fail(Error::NameTooLong); };
  std::vector<std::string> args = {"--uninstall"};
  auto result = hm::selectExtractorCommand(args, std::nullopt, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::NameTooLong);
}

}  // namespace
