#pragma once
// The extractor's parsed command line: one record per mode, and the rules that turn the
// arguments (after the program name), the preview variable and the program's own path
// into exactly one of them. Each record is declared beside its mode, in the mode header
// of the subsystem that runs it; this is the one place that gathers them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "extractor/foundation/error.h"
#include "extractor/installer/installer_package.h"
#include "extractor/integration/registration/registration_modes.h"
#include "extractor/integration/uninstall/uninstall_modes.h"
#include "extractor/ui/installer_ui_preview.h"
#include "extractor/updates/application/apply_update_mode.h"
#include "extractor/updates/preparation/prepare_update_mode.h"

namespace hm {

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
