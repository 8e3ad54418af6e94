/*
 * Fills in the launcher's own variables in the environment map meant for the main process. The
 * process id goes in first, then version.json in the launcher folder is read for the install root
 * name, and ICU_DATA is set whatever came of that read. For Marshfinch the same file is read again
 * as untyped JSON under a smaller limit, so one unusable field does not keep the others out.
 * Unusable metadata raises no error; it only leaves variables unset.
 */
#include "launcher/child_environment.h"

#include "launcher/launcher_files.h"
#include "launcher/launcher_json.h"
#include "launcher/launcher_names.h"
#include "launcher/launcher_paths.h"
#include "launcher/version_metadata.h"

namespace hm::launcher {
namespace {

// The install root and the name it gives HOLLOWMERE_INSTALL_ROOT_NAME.
std::optional<std::string> applyInstallRootName(EnvironmentMap& environment, std::string_view launcherFolder,
                                                std::string_view exePath) {
  const auto bytes = readWholeFile(buildVersionJsonPath(launcherFolder), kVersionMetadataLimit);
  if (!bytes) return std::nullopt;
  auto metadata = parseLauncherVersionMetadata(*bytes);
  if (!metadata) return std::nullopt;

  std::optional<std::string> root;
  std::string rootName;
  if (auto derived = resolveLauncherInstallRoot(exePath, metadata->identifier, metadata->channel)) {
    rootName = std::string(pathBaseName(*derived));
    root = std::move(*derived);
  } else {
    // Here the name variable can be set while the function still returns no root.
    rootName = metadata->channel;
  }
  // rootName holds its own copy of the channel, so the metadata can go before either return below.
  freeLauncherVersionMetadata(*metadata);
  // A bad name also discards a root that was derived successfully.
  if (!isValidInstallRootName(rootName)) return std::nullopt;
  environment.set("HOLLOWMERE_INSTALL_ROOT_NAME", rootName);
  return root;
}

void applyMarshfinchVariables(EnvironmentMap& environment, std::string_view launcherFolder) {
  // Set ahead of the read, so it is present even when version.json is missing or not an object.
  environment.set("MARSHFINCH_HOLLOWMERE_DIST", launcherFolder);
  const auto bytes = readWholeFile(buildVersionJsonPath(launcherFolder), kUntypedVersionMetadataLimit);
  if (!bytes) return;
  const nlohmann::json document = parseLauncherJson(*bytes);
  if (!document.is_object()) return;
  // Gives null for a missing key and for a non-string value alike. The pointer refers into
  // `document` and must not outlive it.
  const auto textOf = [&](const char* key) -> const std::string* {
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  // A NUL would end the entry early in the environment block and let the rest of the text
  // stand as a variable of its own.
  const auto withoutNul = [](const std::string* text) { return text && text->find('\0') == std::string::npos; };
  if (const std::string* name = textOf("name"); withoutNul(name)) {
    environment.set("MARSHFINCH_HOLLOWMERE_NAME", *name);
  }
  if (const std::string* identifier = textOf("identifier"); withoutNul(identifier)) {
    environment.set("MARSHFINCH_HOLLOWMERE_IDENTIFIER", *identifier);
  }
  if (const std::string* channel = textOf("channel"); channel && isKnownChannel(*channel)) {
    environment.set("MARSHFINCH_HOLLOWMERE_CHANNEL", *channel);
  }
}

}  // namespace

std::optional<std::string> prepareChildEnvironment(EnvironmentMap& environment, std::string_view launcherFolder,
                                                   std::string_view exePath, MainProcessKind kind,
                                                   std::uint32_t launcherPid) {
  // Inherited values go first: applyInstallRootName can return without setting a name, and the
  // child would then see a stale one.
  environment.remove("HOLLOWMERE_INSTALL_ROOT_NAME");
  environment.remove("HOLLOWMERE_LAUNCHER_PID");
  environment.set("HOLLOWMERE_LAUNCHER_PID", std::to_string(launcherPid));

  std::optional<std::string> root = applyInstallRootName(environment, launcherFolder, exePath);

  environment.set("ICU_DATA", launcherFolder);
  if (kind == MainProcessKind::Marshfinch) applyMarshfinchVariables(environment, launcherFolder);
  return root;
}

}  // namespace hm::launcher
