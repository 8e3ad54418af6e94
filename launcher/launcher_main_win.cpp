#include "launcher/launcher_main.h"

#include <windows.h>

#include "launcher/child_environment.h"
#include "launcher/command_line.h"
#include "launcher/console_mode.h"
#include "launcher/install_records.h"
#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_paths.h"
#include "launcher/launcher_text.h"
#include "launcher/main_process.h"
#include "launcher/main_process_start_win.h"

namespace hm::launcher {

LResult<std::string> ownExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return lfail(LauncherError::InvalidExePath);
  buffer.resize(length);
  return fromWide(buffer);
}

void exitProcessWithCode(std::uint32_t code) noexcept { ExitProcess(code); }

LStatus launcherMain(std::string_view commandLine, EnvironmentMap environment) {
  auto exePath = ownExecutablePath();
  if (!exePath) return lfail(exePath.error());
  auto launcherFolder = launcherFolderOf(*exePath);
  if (!launcherFolder) return lfail(launcherFolder.error());

  writeLauncherLine("Launcher starting on windows...");
  writeLauncherLine("Current directory: " + *launcherFolder);

  const std::vector<std::string> args = splitCommandLine(commandLine);
  const std::vector<std::string> forwarded(args.begin() + 1, args.end());
  if (!forwarded.empty() && forwarded.front() == "--uninstall") {
    // Before any edit: the uninstall manager gets the environment the launcher got.
    return forwardUninstall(forwarded, *exePath, *launcherFolder, environment);
  }

  MainProcessChoice choice = chooseMainProcess(*launcherFolder);
  choice.arguments.insert(choice.arguments.end(), forwarded.begin(), forwarded.end());

  const std::optional<std::string> installRoot =
      prepareChildEnvironment(environment, *launcherFolder, *exePath, choice.kind, GetCurrentProcessId());

  writeLauncherLine("Spawning: " + choice.arguments.front());
  const ConsoleDecision console = decideConsoleMode(environment, *launcherFolder);
  bootstrapInstallRecords(installRoot, console.developmentBuild, *launcherFolder, environment);

  auto childCommandLine = buildChildCommandLine(choice.arguments);
  if (!childCommandLine) return lfail(childCommandLine.error());
  auto started = startMainProcess(*childCommandLine, environment, *launcherFolder, console.consoleOn);
  if (!started) return lfail(started.error());
  auto code = watchMainProcess(*started);
  if (!code) return lfail(code.error());
  // The main process's own code, all 32 bits of it, is the launcher's exit status.
  if (*code != 0) exitProcessWithCode(*code);
  return {};
}

}  // namespace hm::launcher
