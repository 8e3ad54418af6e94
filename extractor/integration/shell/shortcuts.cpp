// Shell folders and the operations on shortcut files, all through PowerShell.
#include "extractor/integration/shell/shortcuts.h"

#include <array>
#include <new>
#include <string>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/integration/shell/tool_runner.h"

namespace hm {
namespace {

constexpr std::size_t kSpecialFolderOutputLimit = 32768;
constexpr std::size_t kOldManifestMaxBytes = 65536;
// What an earlier integration's manifest is read for; every other member is skipped.
constexpr std::array<JsonField, 4> kRecordedMembers{{
    {"identifier", JsonFieldType::string, true, false},
    {"channel", JsonFieldType::string, true, false},
    {"desktop_shortcut", JsonFieldType::string, true, false},
    {"start_menu_shortcut", JsonFieldType::string, true, false},
}};
constexpr std::string_view kObsoleteShortcutOperation = "remove-obsolete-shortcut";

std::string_view trimFolderAnswer(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

bool endsWithLnk(std::string_view name) {
  return name.size() >= 4 && equalsIgnoringAsciiCase(name.substr(name.size() - 4), ".lnk");
}

// Removes `folder`\<name of recorded> when it is a shortcut name, is not the new path and
// still points at the launcher.
Status removeRecordedShortcut(const Machine& machine, std::string_view recorded, std::string_view folder,
                              std::string_view newPath, std::string_view expectedTarget) {
  std::string_view name = lastPathComponent(recorded);
  if (!endsWithLnk(name)) return {};
  std::string candidate = joinShortcutPath(folder, name);
  if (pathsEqualResolved(candidate, newPath)) return {};
  return machine.shell.removeShortcut(candidate, expectedTarget, kObsoleteShortcutOperation);
}

Status removeUnlessNew(const Machine& machine, std::string_view folder, std::string_view fileName,
                       std::string_view newPath,
                       std::string_view expectedTarget) {
  std::string candidate = joinShortcutPath(folder, fileName);
  if (pathsEqualResolved(candidate, newPath)) return {};
  return machine.shell.removeShortcut(candidate, expectedTarget, kObsoleteShortcutOperation);
}

Status runPowerShell(const RetryPause& pause, std::string_view operation, const std::string& script) {
  HM_TRY_ASSIGN(auto arguments, powerShellArguments(script));
  return runWindowsCommand(pause, operation, arguments);
}

}  // namespace

Result<std::string> querySpecialFolder(const RetryPause& pause, std::string_view specialFolderName) {
  try {
    HM_TRY_ASSIGN(auto arguments, powerShellArguments(specialFolderScript(specialFolderName)));
    HM_TRY_ASSIGN(auto ran, runCommandCollectingOutput(pause, arguments, kSpecialFolderOutputLimit,
                                                       "query-special-folder"));
    if (!ran.termination.succeeded()) return fail(Error::KnownFolderLookupFailed);
    std::string_view folder = trimFolderAnswer(ran.out);
    if (folder.empty() || !isAbsolutePath(folder)) return fail(Error::KnownFolderLookupFailed);
    return std::string(folder);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

ShellFolderSources defaultShellFolderSources(const RetryPause& pause) {
  return shellFolderSources([pause](std::string_view name) { return querySpecialFolder(pause, name); });
}

Result<std::string> resolveDesktopFolder(const RetryPause& pause) {
  return resolveDesktopFolder(defaultShellFolderSources(pause));
}

Result<std::string> resolveProgramsFolder(const RetryPause& pause) {
  return resolveProgramsFolder(defaultShellFolderSources(pause));
}

Status createShortcut(const RetryPause& pause, std::string_view shortcutPath, std::string_view targetPath,
                      std::string_view workingDirectory, std::string_view iconPath) {
  try {
    HM_TRY(runPowerShell(pause, "create-shortcut",
                         createShortcutScript(shortcutPath, targetPath, workingDirectory, iconPath)));
    std::string line = "Created Windows shortcut: ";
    line += shortcutPath;
    writeDiagnosticLine(line);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status removeShortcutIfOwned(const RetryPause& pause, std::string_view shortcutPath,
                             std::string_view expectedTargetPath, std::string_view operation) {
  try {
    return runPowerShell(pause, operation, removeShortcutIfOwnedScript(shortcutPath, expectedTargetPath));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status preflightShortcut(const RetryPause& pause, std::string_view shortcutPath, std::string_view operation) {
  try {
    return runPowerShell(pause, operation, preflightShortcutScript(shortcutPath));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status removePreviousShortcuts(const Machine& machine, std::string_view oldManifestPath,
                               std::string_view identifier,
                               std::string_view channel, std::string_view desktopFolder,
                               std::string_view programsFolder,
                               std::string_view newDesktopShortcut,
                               std::string_view newStartMenuShortcut,
                               std::string_view expectedTargetPath) {
  try {
    auto bytes = readRegularFile(machine.fs, FileHandle{}, oldManifestPath, {.maxBytes = kOldManifestMaxBytes});
    if (!bytes) {
      if (bytes.error() == Error::FileNotFound) return {};
      return fail(bytes.error());
    }
    HM_TRY_ASSIGN(auto document, JsonDocument::parse(*bytes, kOldManifestMaxBytes, Error::StreamTooLong));
    std::array<JsonValue, kRecordedMembers.size()> fields;
    HM_TRY(readObjectFields(document.root(), kRecordedMembers, UnknownKeys::skip, fields));
    if (!equalsIgnoringAsciiCase(*fields[0].asString(), identifier) || *fields[1].asString() != channel) return {};
    HM_TRY(removeRecordedShortcut(machine, *fields[2].asString(), desktopFolder, newDesktopShortcut,
                                  expectedTargetPath));
    HM_TRY(removeRecordedShortcut(machine, *fields[3].asString(), programsFolder, newStartMenuShortcut,
                                  expectedTargetPath));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status removeLegacyShortcuts(const Machine& machine, std::string_view name, std::string_view desktopFolder,
                             std::string_view programsFolder, std::string_view newDesktopShortcut,
                             std::string_view newStartMenuShortcut,
                             std::string_view expectedTargetPath) {
  std::string legacy;
  try {
    legacy = shortcutFileName(name, "stable");
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return removeShortcutsNamed(machine, legacy, desktopFolder, programsFolder, newDesktopShortcut,
                              newStartMenuShortcut, expectedTargetPath);
}

Status removeShortcutsNamed(const Machine& machine, std::string_view fileName,
                            std::string_view desktopFolder,
                            std::string_view programsFolder, std::string_view newDesktopShortcut,
                            std::string_view newStartMenuShortcut,
                            std::string_view expectedTargetPath) {
  try {
    HM_TRY(removeUnlessNew(machine, desktopFolder, fileName, newDesktopShortcut, expectedTargetPath));
    HM_TRY(removeUnlessNew(machine, programsFolder, fileName, newStartMenuShortcut, expectedTargetPath));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void warnPreviousShortcutRemovalFailed(Error error) noexcept {
  writeErrorDiagnostic("Warning: Could not remove previous Windows shortcuts: ", error);
}

void warnLegacyShortcutRemovalFailed(Error error) noexcept {
  writeErrorDiagnostic("Warning: Could not remove legacy Windows shortcuts: ", error);
}

}  // namespace hm
