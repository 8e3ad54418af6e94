#include "launcher/install_records.h"

#include <windows.h>

#include "launcher/command_line.h"
#include "launcher/launcher_diagnostics.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_paths.h"
#include "launcher/launcher_text.h"
#include "launcher/main_process_start_win.h"
#include "launcher/child_environment.h"
#include "launcher/version_metadata.h"

namespace hm::launcher {
namespace {

LStatus requireExistingFile(std::string_view path) {
  auto wide = toWide(path);
  if (!wide) return lfail(wide.error());
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return lfail(LauncherError::FileNotFound);
    return lfail(LauncherError::AccessDenied);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return lfail(LauncherError::IsDir);
  return {};
}

// Starts a program of the install and, when asked, waits for its exit code.
LResult<std::uint32_t> runHelper(const std::vector<std::string>& arguments, std::string_view workingFolder,
                                 const EnvironmentMap& environment, bool wait) {
  if (auto present = requireExistingFile(arguments.front()); !present) return lfail(present.error());
  auto commandLine = buildChildCommandLine(arguments);
  if (!commandLine) return lfail(commandLine.error());
  auto started = startHelperProcess(arguments.front(), *commandLine, environment, workingFolder);
  if (!started) return lfail(started.error());
  DWORD code = 0;
  bool waited = true;
  if (wait) {
    waited = WaitForSingleObject(started->process.get(), INFINITE) == WAIT_OBJECT_0 &&
             GetExitCodeProcess(started->process.get(), &code);
  }
  if (!waited) return lfail(LauncherError::ChildWaitFailed);
  return static_cast<std::uint32_t>(code);
}

}  // namespace

LStatus forwardUninstall(const std::vector<std::string>& arguments, std::string_view exePath,
                         std::string_view launcherFolder, const EnvironmentMap& startupEnvironment) {
  auto form = matchUninstallForm(arguments);
  if (!form) return lfail(form.error());
  auto bytes = readWholeFile(buildVersionJsonPath(launcherFolder), kVersionMetadataLimit);
  if (!bytes) return lfail(bytes.error());
  auto metadata = parseLauncherVersionMetadata(*bytes);
  if (!metadata) return lfail(metadata.error());
  auto root = resolveLauncherInstallRoot(exePath, metadata->identifier, metadata->channel);
  freeLauncherVersionMetadata(*metadata);
  if (!root) return lfail(root.error());

  // The uninstall manager serialises itself; the launcher ends as soon as it runs.
  auto started = runHelper(uninstallManagerCommand(*root, *form), *root, startupEnvironment, false);
  if (!started) return lfail(started.error());
  return {};
}

void bootstrapInstallRecords(const std::optional<std::string>& installRoot, bool developmentBuild,
                             std::string_view launcherFolder, const EnvironmentMap& environment) {
  if (!installRoot || developmentBuild) return;
  try {
    if (isRegularFile(joinPath(*installRoot, "uninstall.exe")) &&
        isRegularFile(joinPath(*installRoot, ".hollowmere-uninstall.json"))) {
      return;
    }
    auto code = runHelper(bootstrapInstallCommand(launcherFolder, *installRoot), launcherFolder, environment, true);
    std::optional<LauncherError> failure;
    if (!code) {
      failure = code.error();
    } else if (*code != 0) {
      failure = LauncherError::BootstrapInstallFailed;
    }
    if (failure) {
      writeLauncherLine(std::string("Warning: could not bootstrap v2 install records: error.") +
                        std::string(launcherErrorName(*failure)));
    }
  } catch (const std::bad_alloc&) {
    writeLauncherLine("Warning: could not bootstrap v2 install records: error.OutOfMemory");
  }
}

}  // namespace hm::launcher
