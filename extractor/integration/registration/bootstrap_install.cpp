// Creates an install's records (uninstall manager copy, manifest, shortcuts, registry
// entry) from the bundle's own copy of the uninstall manager: the launcher starts it when
// either record is missing. Each step is announced, so that a failure names it.
#include <string>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/version_document.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/integration/registration/registration_modes.h"
#include "extractor/integration/windows_integration/manager_location.h"
#include "extractor/integration/windows_integration/windows_integration.h"

namespace hm {
namespace {

Result<BundleIdentity> readBootstrapRequest(std::string_view text, std::string_view installRoot) {
  HM_TRY_ASSIGN(auto document, VersionDocument::read(text, kBootstrapReading));
  const std::string_view identifier = document.required(VersionKey::identifier);
  const std::string_view channel = document.required(VersionKey::channel);
  const std::optional<std::string_view> hash = document.text(VersionKey::hash);
  const std::string_view shownName =
      document.text(VersionKey::displayName).value_or(document.required(VersionKey::name));
  if (!isValidAppName(shownName) || document.required(VersionKey::version).empty() ||
      !isValidNameComponent(identifier) || !isKnownChannel(channel) ||
      (hash && !isValidNameComponent(*hash))) {
    return fail(Error::InvalidInstalledIdentity);
  }
  BundleIdentity request;
  request.identifier = std::string(identifier);
  request.name = std::string(shownName);
  request.channel = std::string(channel);
  if (hash) request.hash = std::string(*hash);
  request.install_root_name = std::string(pathLeaf(installRoot));
  return request;
}

Status bootstrap(const Machine& machine, std::string_view requestedRoot) {
  FileSystem& fs = machine.fs;
  announceBootstrapStep("windows: resolve executable");
  HM_TRY_ASSIGN(auto ownPath, machine.paths.ownExecutablePath());

  announceBootstrapStep("windows: locate bundled invocation");
  auto location = resolveManagerInstallRoot(ownPath, true, fs);
  if (!location) return fail(Error::InvalidUninstallLocation);

  announceBootstrapStep("windows: validate requested root");
  if (!location->isBundledCopy || !isAbsolutePath(requestedRoot) ||
      !pathsEqualResolved(requestedRoot, location->installRoot)) {
    return fail(Error::InvalidUninstallLocation);
  }

  announceBootstrapStep("windows: locate version metadata");
  std::string appPath = joinPath(location->installRoot, "app");
  std::string metadataPath = joinPath({appPath, "Resources", "version.json"});

  announceBootstrapStep("windows: read version metadata");
  HM_TRY_ASSIGN(auto document, readRegularFile(fs, FileHandle{}, metadataPath, {.maxBytes = kVersionDocumentCap}));
  HM_TRY_ASSIGN(auto request, readBootstrapRequest(document, location->installRoot));

  announceBootstrapStep("windows: install integration");
  HM_TRY(runWindowsIntegration(machine, appPath, request));

  announceBootstrapStep("windows: complete");
  return {};
}

}  // namespace

Status runBootstrapInstall(const Machine& machine, const BootstrapInstallCommand& command,
                           const Environment&) {
  try {
    return bootstrap(machine, command.installRoot);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
