#pragma once
// The launcher's two duties towards the uninstall manager: forwarding an uninstall
// request to the installed one, and having the bundle's one create missing install records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/environment_map.h"
#include "launcher/launcher_error.h"

namespace hm::launcher {

// The arguments "uninstall.exe" gets for the arguments after the launcher's own path:
// exactly "--uninstall", "--uninstall --quiet" or "--uninstall --quiet --delete-data";
// any other sequence gives `InvalidArguments`.
LResult<std::vector<std::string>> matchUninstallForm(const std::vector<std::string>& argumentsAfterProgram);

// The words of the command that starts "<install root>\uninstall.exe" with a matched form.
std::vector<std::string> uninstallManagerCommand(std::string_view installRoot, const std::vector<std::string>& form);

// The words of the command that has the bundle's uninstall manager create the install
// records: "<launcher folder>\..\Resources\uninstall --bootstrap-install <root> --quiet".
std::vector<std::string> bootstrapInstallCommand(std::string_view launcherFolder, std::string_view installRoot);

// Starts "<install root>\uninstall.exe" with the matched form, in the install root, with
// the start-up environment unchanged, and does not wait for it. The install root comes from
// version.json and where the launcher sits; any failure there is the result and nothing
// is started.
LStatus forwardUninstall(const std::vector<std::string>& argumentsAfterProgram, std::string_view exePath,
                         std::string_view launcherFolder, const EnvironmentMap& startupEnvironment);

// When the install root is known, the build is not a development build and either
// "uninstall.exe" or ".hollowmere-uninstall.json" in the root is not a regular file,
// runs "<launcher folder>\..\Resources\uninstall --bootstrap-install <root> --quiet" and
// waits for it. Any failure only writes a warning line; the launch goes on.
void bootstrapInstallRecords(const std::optional<std::string>& installRoot, bool developmentBuild,
                             std::string_view launcherFolder, const EnvironmentMap& environment);

}  // namespace hm::launcher
