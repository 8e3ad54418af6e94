#include "extractor/entry/extractor_command.h"

namespace hm {
namespace {

constexpr std::string_view kQuiet = "--quiet";
constexpr std::string_view kDeleteData = "--delete-data";

bool isSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "--bootstrap-install" and "--refresh-registration-from-update": a non-empty root, then
// exactly "--quiet".
Result<std::string> rootThenQuiet(std::span<const std::string> args) {
  // The size test comes first, so args[1] and args[2] exist when they are read.
  if (args.size() != 3 || args[1].empty() || args[2] != kQuiet) return fail(Error::InvalidArguments);
  return args[1];
}

}  // namespace

Result<std::optional<ExtractorCommand>> parseUpdateModeArguments(std::span<const std::string> args) {
  if (args.empty()) return std::optional<ExtractorCommand>{};
  const bool prepare = args[0] == "--prepare-update";
  const bool apply = args[0] == "--apply-update";
  if (!prepare && !apply) return std::optional<ExtractorCommand>{};
  // The first word has already claimed the mode, so a wrong shape is an error; nullopt would let
  // the later stages run.
  if (args.size() != 3 || args[2] != kQuiet) return fail(Error::InvalidArguments);
  if (prepare) return std::optional<ExtractorCommand>{PrepareUpdateCommand{args[1]}};
  return std::optional<ExtractorCommand>{ApplyUpdateCommand{args[1]}};
}

Result<UiPreviewKind> parseUiPreviewValue(std::string_view value) {
  if (value == "all") return UiPreviewKind::all;
  if (value == "error") return UiPreviewKind::error;
  return fail(Error::InvalidInstallerUiPreview);
}

std::string_view pathBaseName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  // For "C:\app\" end stops at 6 and begin at 3, giving "app". A path of separators alone gives an
  // empty name.
  std::size_t begin = end;
  while (begin > 0 && !isSeparator(path[begin - 1])) --begin;
  return path.substr(begin, end - begin);
}

bool isUninstallManagerName(std::string_view baseName) {
  constexpr std::string_view expected = "uninstall.exe";
  // Equal lengths keep baseName[i] in range below.
  if (baseName.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (asciiLower(baseName[i]) != expected[i]) return false;
  }
  return true;
}

Result<ExtractorCommand> parseModeArguments(std::span<const std::string> args, std::string_view ownPath) {
  if (args.empty()) {
    if (isUninstallManagerName(pathBaseName(ownPath))) return UninstallCommand{false, false};
    return InstallCommand{};
  }
  const std::string& word = args[0];
  const std::size_t count = args.size();

  if (word == "--uninstall") {
    if (count == 1) return UninstallCommand{false, false};
    if (args[1] != kQuiet) return fail(Error::InvalidArguments);
    if (count == 2) return UninstallCommand{true, false};
    if (count == 3 && args[2] == kDeleteData) return UninstallCommand{true, true};
    return fail(Error::InvalidArguments);
  }
  if (word == kQuiet) {
    if (count == 1) return UninstallCommand{true, false};
    if (count == 2 && args[1] == kDeleteData) return UninstallCommand{true, true};
    return fail(Error::InvalidArguments);
  }
  if (word == "--refresh-registration") {
    if (count == 1 || (count == 2 && args[1] == kQuiet)) return RefreshRegistrationCommand{};
    return fail(Error::InvalidArguments);
  }
  if (word == "--bootstrap-install") {
    HM_TRY_ASSIGN(auto root, rootThenQuiet(args));
    return BootstrapInstallCommand{std::move(root)};
  }
  if (word == "--refresh-registration-from-update") {
    HM_TRY_ASSIGN(auto root, rootThenQuiet(args));
    return RefreshRegistrationFromUpdateCommand{std::move(root)};
  }
  if (word == "--cleanup-uninstaller") {
    if (count == 4) return CleanupUninstallerCommand{args[1], args[2], args[3], false};
    if (count == 5 && args[4] == kDeleteData) return CleanupUninstallerCommand{args[1], args[2], args[3], true};
    return fail(Error::InvalidArguments);
  }
  return fail(Error::InvalidArguments);
}

Result<ExtractorCommand> selectExtractorCommand(std::span<const std::string> args,
                                                std::optional<std::string_view> previewValue,
                                                const std::function<Result<std::string>()>& readOwnPath) {
  HM_TRY_ASSIGN(auto update, parseUpdateModeArguments(args));
  if (update) return std::move(*update);

  if (previewValue) {
    HM_TRY_ASSIGN(auto kind, parseUiPreviewValue(*previewValue));
    return UiPreviewCommand{kind};
  }

  HM_TRY_ASSIGN(auto ownPath, readOwnPath());
  return parseModeArguments(args, ownPath);
}

}  // namespace hm
