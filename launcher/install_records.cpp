// The commands the launcher gives the uninstall manager, apart from starting them.

#include "launcher/install_records.h"

#include "launcher/launcher_paths.h"

namespace hm::launcher {

LResult<std::vector<std::string>> matchUninstallForm(const std::vector<std::string>& arguments) {
  static const std::vector<std::vector<std::string>> forms = {
      {"--uninstall"},
      {"--uninstall", "--quiet"},
      {"--uninstall", "--quiet", "--delete-data"},
  };
  for (const auto& form : forms) {
    // The whole sequence has to match, order and count included: "--quiet --uninstall" is refused,
    // and so is "--uninstall --delete-data".
    if (arguments == form) return form;
  }
  return lfail(LauncherError::InvalidArguments);
}

std::vector<std::string> uninstallManagerCommand(std::string_view installRoot, const std::vector<std::string>& form) {
  std::vector<std::string> command{joinPath(installRoot, "uninstall.exe")};
  command.insert(command.end(), form.begin(), form.end());
  return command;
}

std::vector<std::string> bootstrapInstallCommand(std::string_view launcherFolder, std::string_view installRoot) {
  return {buildResourcesPath(launcherFolder, "uninstall"), "--bootstrap-install", std::string(installRoot),
          "--quiet"};
}

}  // namespace hm::launcher
