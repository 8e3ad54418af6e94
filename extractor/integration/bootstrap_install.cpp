// Creates an install's records (uninstall manager copy, manifest, shortcuts, registry
// entry) from the bundle's own copy of the uninstall manager: the launcher starts it when
// either record is missing. Each step is announced, so that a failure names it.
#include <array>
#include <string>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/integration/registration_modes.h"
#include "extractor/integration/manager_location.h"
#include "extractor/integration/windows_integration.h"

namespace hm {
namespace {

// One limit of 1 MiB serves both the file read and the JSON parser.
constexpr std::size_t kVersionDocumentLimit = 0x100000;

// Checks the version document and builds the identity that the integration step registers.
// Malformed JSON or a missing or mistyped field returns the reader's error, while well-formed
// values that break a naming rule give `InvalidInstalledIdentity`.
Result<BundleIdentity> readBootstrapRequest(std::string_view document, std::string_view installRoot) {
  HM_TRY_ASSIGN(auto parsed, JsonDocument::parse(document, kVersionDocumentLimit, Error::StreamTooLong));
  // The order here fixes the indexes into `values` below: `identifier` is 0 and `displayName` is
  // 5. A new field must be added in both places.
  static constexpr std::array<JsonField, 6> fields = {{
      {"identifier", JsonFieldType::string, true, false},
      {"name", JsonFieldType::string, true, false},
      {"channel", JsonFieldType::string, true, false},
      {"version", JsonFieldType::string, true, false},
      {"hash", JsonFieldType::string, false, true},
      {"displayName", JsonFieldType::string, false, true},
  }};
  std::array<JsonValue, fields.size()> values{};
  HM_TRY(readObjectFields(parsed.root(), fields, UnknownKeys::skip, values));
  auto identifier = values[0].asString();
  auto name = values[1].asString();
  auto channel = values[2].asString();
  auto version = values[3].asString();
  auto hash = values[4].asOptionalString();
  auto displayName = values[5].asOptionalString();
  // Each result has to be checked before the validation below dereferences it.
  for (const auto* r : {&identifier, &name, &channel, &version}) {
    if (!*r) return fail(r->error());
  }
  if (!hash) return fail(hash.error());
  if (!displayName) return fail(displayName.error());

  // A display name replaces the plain name: `name` "app" with `displayName` "My App" registers "My
  // App". A display name that is present but empty does not fall back to `name`; it goes to the
  // name check as it is.
  std::string_view shownName = *displayName ? **displayName : *name;
  // The version only has to be non-empty; it is not carried into the request. An absent hash is
  // accepted, but one that is present must be a valid name component.
  if (!isValidAppName(shownName) || version->empty() || !isValidNameComponent(*identifier) ||
      !isKnownChannel(*channel) || (*hash && !isValidNameComponent(**hash))) {
    return fail(Error::InvalidInstalledIdentity);
  }
  BundleIdentity request;
  request.identifier = std::string(*identifier);
  request.name = std::string(shownName);
  request.channel = std::string(*channel);
  if (*hash) request.hash = std::string(**hash);
  // This comes from the folder actually installed to, not from the document.
  request.install_root_name = std::string(pathLeaf(installRoot));
  return request;
}

Status bootstrap(const Platform& platform, std::string_view requestedRoot) {
  FileSystem& fs = platform.fs;
  announceBootstrapStep("windows: resolve executable");
  HM_TRY_ASSIGN(auto ownPath, platform.paths.ownExecutablePath());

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
  HM_TRY_ASSIGN(auto document, readRegularFile(fs, FileHandle{}, metadataPath, {.maxBytes = kVersionDocumentLimit}));
  HM_TRY_ASSIGN(auto request, readBootstrapRequest(document, location->installRoot));

  announceBootstrapStep("windows: install integration");
  HM_TRY(runWindowsIntegration(platform, appPath, request));

  announceBootstrapStep("windows: complete");
  return {};
}

}  // namespace

Status runBootstrapInstall(const Platform& platform, const BootstrapInstallCommand& command,
                           const Environment&) {
  try {
    return bootstrap(platform, command.installRoot);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
