#pragma once
// The extractor's parsed command line: one record per mode, and the rules that turn the
// arguments (after the program name), the preview variable and the program's own path
// into exactly one of them. Free of windows.h.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "extractor/foundation/error.h"

namespace hm {

// "--prepare-update" <request path> "--quiet". The path may be empty.
struct PrepareUpdateCommand {
  std::string requestPath;
};

// "--apply-update" <plan path> "--quiet". The path may be empty.
struct ApplyUpdateCommand {
  std::string planPath;
};

// HOLLOWMERE_INSTALLER_UI_PREVIEW set to "all" or "error".
enum class UiPreviewKind { all, error };
struct UiPreviewCommand {
  UiPreviewKind kind = UiPreviewKind::all;
};

// No arguments, under any program name but "uninstall.exe".
struct InstallCommand {};

// "--uninstall" ["--quiet" ["--delete-data"]], "--quiet" ["--delete-data"], or no
// arguments as "uninstall.exe".
struct UninstallCommand {
  bool quiet = false;
  bool deleteData = false;
};

// "--bootstrap-install" <root> "--quiet"; root is never empty.
struct BootstrapInstallCommand {
  std::string installRoot;
};

// "--refresh-registration" ["--quiet"].
struct RefreshRegistrationCommand {};

// "--refresh-registration-from-update" <root> "--quiet"; root is never empty.
struct RefreshRegistrationFromUpdateCommand {
  std::string installRoot;
};

// "--cleanup-uninstaller" <uninstall.exe path> <manifest path> <nonce> ["--delete-data"].
// The three texts are passed on as they stand (also empty); the mode checks them.
struct CleanupUninstallerCommand {
  std::string uninstallExePath;
  std::string manifestPath;
  std::string installNonce;
  bool deleteData = false;
};

using ExtractorCommand =
    std::variant<PrepareUpdateCommand, ApplyUpdateCommand, UiPreviewCommand, InstallCommand,
                 UninstallCommand, BootstrapInstallCommand, RefreshRegistrationCommand,
                 RefreshRegistrationFromUpdateCommand, CleanupUninstallerCommand>;

// The update modes, recognised before anything else and only by the first argument.
// nullopt: not an update mode, go on. A malformed update form is `InvalidArguments`; no
// other mode is tried then.
Result<std::optional<ExtractorCommand>> parseUpdateModeArguments(std::span<const std::string> args);

// The value of HOLLOWMERE_INSTALLER_UI_PREVIEW: exactly "all" or "error", else
// `InvalidInstallerUiPreview` (also for the empty value).
Result<UiPreviewKind> parseUiPreviewValue(std::string_view value);

// The last component of a path; '\' and '/' both separate, trailing separators are ignored.
std::string_view pathBaseName(std::string_view path);

// True for "uninstall.exe" in any letter case (exactly 13 bytes).
bool isUninstallManagerName(std::string_view baseName);

// The second pass: the arguments after the program name against every other mode's
// grammar. With no arguments the program's base name chooses between the interactive
// uninstall and the installer. No match is `InvalidArguments`.
Result<ExtractorCommand> parseModeArguments(std::span<const std::string> args, std::string_view ownPath);

// The whole decision in the order program entry makes it: update modes, then the preview
// variable (nullopt when undefined), then the own path (read only when needed; its error
// ends the decision), then the second pass.
Result<ExtractorCommand> selectExtractorCommand(std::span<const std::string> args,
                                                std::optional<std::string_view> previewValue,
                                                const std::function<Result<std::string>()>& readOwnPath);

}  // namespace hm
