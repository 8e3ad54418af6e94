// The uninstall registry entry, written value by value through reg.exe.
#include "extractor/integration/shell/uninstall_registry.h"

#include <new>
#include <string>
#include <vector>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/version_document.h"
#include "extractor/integration/shell/registry_key_probe.h"
#include "extractor/integration/shell/shortcuts.h"
#include "extractor/integration/shell/tool_runner.h"
#include "extractor/integration/shell/app_launcher.h"

namespace hm {
namespace {

constexpr std::string_view kCurrentUserPrefix = "HKCU\\";
static_assert(kUninstallRegistryRoot.starts_with(kCurrentUserPrefix));

CommandArguments regCommand(const std::string& reg, std::initializer_list<std::string_view> rest) {
  CommandArguments arguments{reg};
  for (std::string_view part : rest) arguments.emplace_back(part);
  return arguments;
}

// A path between double quotes, as Windows reads a program path from a command text.
std::string quotedForCommand(std::string_view path) {
  std::string text;
  text.reserve(path.size() + 2);
  text += '"';
  text += path;
  text += '"';
  return text;
}

}  // namespace

Result<std::string> uninstallRegistryKey(std::string_view identifier, std::string_view channel) {
  if (!isValidNameComponent(identifier) || !isValidNameComponent(channel)) {
    return fail(Error::InvalidInstallIdentity);
  }
  try {
    std::string key(kUninstallRegistryRoot);
    key += '\\';
    key += identifier;
    key += '.';
    key += channel;
    return key;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::string readDisplayVersion(FileSystem& fs, std::string_view appDir) {
  std::string path(appDir);
  path += "\\Resources\\version.json";
  auto bytes = readRegularFile(fs, FileHandle{}, path, {.maxBytes = kVersionDocumentCap});
  if (!bytes) {
    writeErrorDiagnostic("Warning: Could not read installed version metadata at " + path + ": ",
                         bytes.error());
    return "0.0.0";
  }
  auto document = VersionDocument::read(*bytes, kDisplayVersionReading);
  Error error = Error::Unexpected;
  if (!document) {
    error = document.error();
  } else if (document->required(VersionKey::version).empty()) {
    error = Error::InvalidAppVersion;
  } else {
    return std::string(document->required(VersionKey::version));
  }
  writeErrorDiagnostic("Warning: Could not parse installed version metadata at " + path + ": ",
                       error);
  return "0.0.0";
}

Status registerUninstallEntry(FileSystem& fs, const RetryPause& pause, const UninstallManifest& manifest,
                              std::string_view appDir, std::string_view uninstallExePath) {
  try {
    HM_TRY_ASSIGN(auto key, uninstallRegistryKey(manifest.identifier, manifest.channel));
    HM_TRY_ASSIGN(auto reg, system32ToolPath("reg.exe"));
    std::string displayName = formatDisplayName(manifest.name, manifest.channel);
    std::string version = readDisplayVersion(fs, appDir);

    HM_TRY_ASSIGN(auto launcher, buildLauncherPath(appDir));
    std::string displayIcon = quotedForCommand(launcher);
    displayIcon += ",0";
    std::string uninstallString = quotedForCommand(uninstallExePath);
    uninstallString += " --uninstall";
    std::string quietUninstallString = uninstallString;
    quietUninstallString += " --quiet";

    HM_TRY_ASSIGN(auto existed, runCommandDiscardingOutput(pause, regCommand(reg, {"query", key, "/reg:64"}),
                                                           "query-uninstall-registry-entry"));
    bool keyIsNew = !existed.succeeded();

    struct Value {
      std::string_view name, type;
      const std::string* data;
    };
    const std::string one = "1";
    const std::string app(appDir);
    const Value values[] = {
        {"DisplayName", "REG_SZ", &displayName},
        {"DisplayVersion", "REG_SZ", &version},
        {"DisplayIcon", "REG_SZ", &displayIcon},
        {"InstallLocation", "REG_SZ", &app},
        {"UninstallString", "REG_SZ", &uninstallString},
        {"QuietUninstallString", "REG_SZ", &quietUninstallString},
        {"NoModify", "REG_DWORD", &one},
        {"NoRepair", "REG_DWORD", &one},
    };
    for (const Value& value : values) {
      auto added = runWindowsCommand(
          pause, "register-uninstall-registry-entry",
          regCommand(reg, {"add", key, "/v", value.name, "/t", value.type, "/d", *value.data,
                            "/f", "/reg:64"}));
      if (added) continue;
      if (keyIsNew) {
        auto removed = runCommandQuietly(pause, regCommand(reg, {"delete", key, "/f", "/reg:64"}),
                                         "remove-incomplete-uninstall-registry-entry");
        if (!removed || !*removed) warnRegistrationCleanupFailed(key);
      }
      return fail(added.error());
    }
    writeDiagnosticLine("Registered Windows uninstaller: " + key);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status deleteUninstallEntry(const RetryPause& pause, std::string_view identifier, std::string_view channel) {
  try {
    HM_TRY_ASSIGN(auto key, uninstallRegistryKey(identifier, channel));
    HM_TRY_ASSIGN(auto reg, system32ToolPath("reg.exe"));
    // An entry that is already gone (an earlier, interrupted uninstall removed it, or the
    // user did) counts as deleted: failing here would leave an uninstall that can never
    // finish. Only the registry's own answer proves it gone; a key that cannot be read is
    // still there for the delete below to fail on.
    if (currentUserKeyProvenAbsent(std::string_view(key).substr(kCurrentUserPrefix.size()))) return {};
    return runWindowsCommand(pause, "delete-uninstall-registry-entry",
                             regCommand(reg, {"delete", key, "/f", "/reg:64"}));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void warnRegistrationCleanupFailed(std::string_view key) noexcept {
  try {
    std::string line = "Warning: Could not clean up incomplete Windows uninstaller registration: ";
    line += key;
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

}  // namespace hm
