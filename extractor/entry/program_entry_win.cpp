#include "extractor/entry/program_entry.h"

#include <windows.h>

#include <shellapi.h>

#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/environment.h"
#include "extractor/foundation/local_memory_win.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/ui/builtin_identities.h"
#include "extractor/entry/extractor_command.h"
#include "extractor/entry/native_machine.h"
#include "extractor/ui/installer_ui_preview.h"
#include "extractor/installer/installer_package.h"
#include "extractor/integration/temporary_copies/temporary_folder_sweep.h"
#include "extractor/foundation/own_executable_path.h"
#include "extractor/ui/progress_window.h"

namespace hm {
namespace {

constexpr std::string_view kIncompletePackageText =
    "The installer package is incomplete. Download it again and keep its .installer folder beside Setup.";
constexpr std::string_view kUnreadablePackageText =
    "The installer package is invalid or could not be read. Download it again and retry.";

// The arguments after the program name, as UTF-8.
Result<std::vector<std::string>> splitCommandLine(const wchar_t* commandLine) {
  int count = 0;
  // An empty command line would make CommandLineToArgvW answer the program's path, which
  // is skipped as the program name anyway.
  const LocalMemory<wchar_t*> words(CommandLineToArgvW(commandLine != nullptr ? commandLine : L"", &count));
  if (!words) return fail(Error::OutOfMemory);
  std::vector<std::string> args;
  try {
    for (int i = 1; i < count; ++i) args.push_back(fromWide(words.get()[i]));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return args;
}

// "error: <Name>"; the word is coloured when standard error is a console that can show
// it. The console's mode is shared with the parent shell, so it is put back afterwards.
void writeErrorLine(Error error) noexcept {
  try {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    const bool console = err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode);
    const bool switched = console && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
                          SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const bool coloured = console && ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 || switched);
    std::string line = coloured ? "\x1b[31merror\x1b[0m: " : "error: ";
    line += errorName(error);
    writeDiagnosticLine(line);
    if (switched) SetConsoleMode(err, mode);
  } catch (const std::bad_alloc&) {
  }
}

Status showInstallOutcome(const Result<InstallOutcome>& outcome) {
  if (!outcome) {
    if (!installFailureShown()) {
      ProgressWindow window = openProgressWindow(kFallbackIdentity.name, kFallbackIdentity.showProgress);
      finishProgressWindow(window, false, kUnreadablePackageText);
      closeProgressWindow(window);
    }
    return fail(outcome.error());
  }
  if (*outcome == InstallOutcome::installed) return {};
  printInvalidInstallerError();
  showEarlyInstallerError(kIncompletePackageText);
  return fail(Error::InvalidInstaller);
}

Status runCommand(const Machine& machine, const ExtractorCommand& command, const Environment& environment) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PrepareUpdateCommand>) {
          return runPrepareUpdate(machine, c, environment);
        } else if constexpr (std::is_same_v<T, ApplyUpdateCommand>) {
          return runApplyUpdate(machine, c, environment);
        } else if constexpr (std::is_same_v<T, UiPreviewCommand>) {
          return runInstallerUiPreview(c);
        } else if constexpr (std::is_same_v<T, InstallCommand>) {
          writeDiagnosticLine("Self-extractor v1.3 starting...");
          return showInstallOutcome(installFromPackage(machine, c, environment));
        } else if constexpr (std::is_same_v<T, UninstallCommand>) {
          return runUninstall(machine, c, environment);
        } else if constexpr (std::is_same_v<T, BootstrapInstallCommand>) {
          Status status = runBootstrapInstall(machine, c, environment);
          if (!status) printBootstrapFailure(status.error());
          return status;
        } else if constexpr (std::is_same_v<T, RefreshRegistrationCommand>) {
          return runRefreshRegistration(machine, c, environment);
        } else if constexpr (std::is_same_v<T, RefreshRegistrationFromUpdateCommand>) {
          return runRefreshRegistrationFromUpdate(machine, c, environment);
        } else {
          static_assert(std::is_same_v<T, CleanupUninstallerCommand>);
          return runCleanupUninstaller(machine, c, environment);
        }
      },
      command);
}

Status runExtractor(const wchar_t* commandLine, const Environment& environment) {
  if (environment.contains("HOLLOWMERE_BOOTSTRAP_TRACE")) enableBootstrapTrace();

  HM_TRY_ASSIGN(auto args, splitCommandLine(commandLine));

  std::optional<std::string> preview;
  if (auto value = environment.find("HOLLOWMERE_INSTALLER_UI_PREVIEW")) preview = std::string(*value);
  std::optional<std::string_view> previewView;
  if (preview) previewView = *preview;

  HM_TRY_ASSIGN(auto command, selectExtractorCommand(args, previewView, readOwnExecutablePath));
  // The one record of the machine every mode reaches it through.
  const Machine machine = nativeMachine();
  // What stopped runs of any application left in the temporary folder would stay there for
  // good once that application is gone, so every run that changes the disk clears it
  // first; the preview changes nothing.
  if (!std::holds_alternative<UiPreviewCommand>(command)) sweepTemporaryFolder(machine);
  return runCommand(machine, command, environment);
}

}  // namespace

void printInvalidInstallerError() noexcept { writeDiagnosticLine("ERROR: Not a valid self-extracting installer"); }

void showEarlyInstallerError(std::string_view text) noexcept {
  if (installFailureShown()) return;
  ProgressWindow window = openProgressWindow(kFallbackIdentity.name, kFallbackIdentity.showProgress);
  finishProgressWindow(window, false, text);
  closeProgressWindow(window);
}

void printBootstrapFailure(Error error) noexcept {
  try {
    std::string line = "Bootstrap install failed during ";
    line += currentBootstrapStep();
    line += ": ";
    line += errorName(error);
    writeDiagnosticLine(line);
  } catch (const std::bad_alloc&) {
  }
}

int extractorMain(const wchar_t* commandLine, const wchar_t* environmentBlock) noexcept {
  try {
    auto built = environmentBlock != nullptr ? Environment::fromBlock(environmentBlock)
                                             : Result<Environment>(fail(Error::OutOfMemory));
    if (!built) {
      writeDiagnosticLine(std::string("error: failed to parse environment variables: ") +
                          std::string(errorName(built.error())));
      return 1;
    }
    // Every later look-up, in this mode and below it, reads this one map.
    setProcessEnvironment(std::move(*built));
  } catch (const std::bad_alloc&) {
    writeDiagnosticLine("error: failed to parse environment variables: OutOfMemory");
    return 1;
  } catch (...) {
    writeDiagnosticLine("error: failed to parse environment variables: Unexpected");
    return 1;
  }

  Status status;
  try {
    status = runExtractor(commandLine, processEnvironment());
  } catch (const std::bad_alloc&) {
    status = fail(Error::OutOfMemory);
  } catch (...) {
    // No exception is meant to leave a mode; should one do so, the run still ends with
    // one error line rather than a crash.
    status = fail(Error::Unexpected);
  }
  if (status) return 0;
  writeErrorLine(status.error());
  return 1;
}

}  // namespace hm
