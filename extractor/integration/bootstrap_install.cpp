// Creates an install's records (uninstall manager copy, manifest, shortcuts, registry
// entry) from the bundle's own copy of the uninstall manager: the launcher starts it when
// either record is missing. Each step is announced, so that a failure names it.
#include <array>
#include <string>

#include "extractor/foundation/bootstrap_trace.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/bundle_identity.h"
#include "extractor/integration/registration_modes.h"
#include "extractor/foundation/own_executable_path.h"
#include "extractor/integration/manager_location.h"
#include "extractor/integration/windows_integration.h"

namespace hm {
namespace {

constexpr std::size_t kVersionDocumentLimit = 0x100000;

// Reads the whole file without following a link at its last component, through a
// 4096-byte buffer; more than `limit` bytes is `StreamTooLong`.
Result<std::string> readWholeFile(FileSystem& fs, std::string_view path, std::size_t limit) {
  OpenFileOptions options;
  options.refuseDirectory = true;
  auto file = openFileOwned(fs, FileHandle{}, path, options);
  if (!file) return fail(file.error());
  auto stat = fs.stat(file->get());
  if (!stat) return fail(stat.error());
  if (stat->kind != FileKind::file) return fail(Error::NotRegularFile);
  std::string content;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto got = fs.read(file->get(), buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (content.size() + *got > limit) return fail(Error::StreamTooLong);
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return content;
}

Result<BundleIdentity> readBootstrapRequest(std::string_view document, std::string_view installRoot) {
  auto parsed = JsonDocument::parse(document, kVersionDocumentLimit, Error::StreamTooLong);
  if (!parsed) return fail(parsed.error());
  static constexpr std::array<JsonField, 6> fields = {{
      {"identifier", JsonFieldType::string, true, false},
      {"name", JsonFieldType::string, true, false},
      {"channel", JsonFieldType::string, true, false},
      {"version", JsonFieldType::string, true, false},
      {"hash", JsonFieldType::string, false, true},
      {"displayName", JsonFieldType::string, false, true},
  }};
  std::array<JsonValue, fields.size()> values{};
  HM_TRY(readObjectFields(parsed->root(), fields, UnknownKeys::skip, values));
  auto identifier = values[0].asString();
  auto name = values[1].asString();
  auto channel = values[2].asString();
  auto version = values[3].asString();
  auto hash = values[4].asOptionalString();
  auto displayName = values[5].asOptionalString();
  for (const auto* r : {&identifier, &name, &channel, &version}) {
    if (!*r) return fail(r->error());
  }
  if (!hash) return fail(hash.error());
  if (!displayName) return fail(displayName.error());

  std::string_view shownName = *displayName ? **displayName : *name;
  if (!isValidAppName(shownName) || version->empty() || !isValidNameComponent(*identifier) ||
      !isKnownChannel(*channel) || (*hash && !isValidNameComponent(**hash))) {
    return fail(Error::InvalidInstalledIdentity);
  }
  BundleIdentity request;
  request.identifier = std::string(*identifier);
  request.name = std::string(shownName);
  request.channel = std::string(*channel);
  if (*hash) request.hash = std::string(**hash);
  request.install_root_name = std::string(pathLeaf(installRoot));
  return request;
}

Status bootstrap(std::string_view requestedRoot) {
  FileSystem& fs = nativeFileSystem();
  announceBootstrapStep("windows: resolve executable");
  auto ownPath = readOwnExecutablePath();
  if (!ownPath) return fail(ownPath.error());

  announceBootstrapStep("windows: locate bundled invocation");
  auto location = resolveManagerInstallRoot(*ownPath, true, fs);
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
  auto document = readWholeFile(fs, metadataPath, kVersionDocumentLimit);
  if (!document) return fail(document.error());
  auto request = readBootstrapRequest(*document, location->installRoot);
  if (!request) return fail(request.error());

  announceBootstrapStep("windows: install integration");
  HM_TRY(runWindowsIntegration(appPath, *request));

  announceBootstrapStep("windows: complete");
  return {};
}

}  // namespace

Status runBootstrapInstall(const BootstrapInstallCommand& command, const Environment&) {
  try {
    return bootstrap(command.installRoot);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
