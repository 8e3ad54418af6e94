// Reading and checking the prepare request before update preparation touches the disk.

#include "extractor/updates/preparation/prepare_request.h"

#include <array>
#include <new>

#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/updates/network/update_url.h"

namespace hm {
namespace {

constexpr std::string_view kRequestFilePrefix = ".hollowmere-prepare-";
constexpr std::string_view kRequestFileSuffix = ".json";
constexpr std::string_view kArchiveSuffix = ".tar.zst";

enum Field : std::size_t {
  fSchemaVersion,
  fTransactionId,
  fIdentifier,
  fChannel,
  fVersion,
  fPlatform,
  fArch,
  fHash,
  fBaseHash,
  fBaseUrl,
  fDownloadBaseUrl,
  fInstallationId,
  fChannelRoot,
  fAppBundlePath,
  fArtifactFile,
  fTarSha256,
  fTarSize,
  fieldCount,
};

constexpr std::array<JsonField, fieldCount> kFields{{
    {"schema_version", JsonFieldType::integer, true, false},
    {"transaction_id", JsonFieldType::string, true, false},
    {"identifier", JsonFieldType::string, true, false},
    {"channel", JsonFieldType::string, true, false},
    {"version", JsonFieldType::string, true, false},
    {"platform", JsonFieldType::string, true, false},
    {"arch", JsonFieldType::string, true, false},
    {"hash", JsonFieldType::string, true, false},
    {"base_hash", JsonFieldType::string, true, false},
    {"base_url", JsonFieldType::string, true, false},
    {"download_base_url", JsonFieldType::string, false, true},
    {"installation_id", JsonFieldType::string, false, true},
    {"channel_root", JsonFieldType::string, true, false},
    {"app_bundle_path", JsonFieldType::string, true, false},
    {"artifact_file", JsonFieldType::string, true, false},
    {"tar_sha256", JsonFieldType::string, false, true},
    {"tar_size", JsonFieldType::integer, false, true},
}};

std::string_view dropTrailingSlashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A valid update address without a query.
Status requireUpdateUrlWithoutQuery(std::string_view text) {
  HM_TRY_ASSIGN(auto parsed, validateUpdateUrl(text));
  if (parsed.query) return fail(Error::InvalidUpdateUrl);
  return {};
}

std::string requiredText(JsonValue value) { return std::string(*value.asString()); }

std::optional<std::string> optionalText(JsonValue value) {
  auto text = *value.asOptionalString();
  if (!text) return std::nullopt;
  return std::string(*text);
}

Status checkInstalledIdentity(const PrepareRequest& request, const VersionMetadata& installed) {
  if (installed.identifier != request.identifier || installed.channel != request.channel ||
      installed.hash != request.base_hash || !installed.baseUrl ||
      dropTrailingSlashes(*installed.baseUrl) != dropTrailingSlashes(request.base_url)) {
    return fail(Error::InvalidUpdateIdentity);
  }
  return {};
}

Status checkManagedRule(const PrepareRequest& request, const VersionMetadata& installed) {
  if (request.download_base_url) {
    HM_TRY(checkManagedUpdateUrl(installed, *request.download_base_url));
    if (!request.installation_id || !isInstallationId(*request.installation_id)) {
      return fail(Error::InvalidInstallationId);
    }
    return {};
  }
  if (request.installation_id || installed.managed) {
    return fail(Error::InvalidManagedUpdateIdentity);
  }
  return {};
}

Status validateTargetUnguarded(FileSystem& io, const Environment& environment,
                               std::string_view requestPath, const PrepareRequest& request) {
  HM_TRY(requireUpdateUrlWithoutQuery(request.base_url));
  HM_TRY(requireUpdateUrlWithoutQuery(request.downloadBase()));

  HM_TRY(requireCanonicalUpdatePath(requestPath));
  HM_TRY(requireCanonicalUpdatePath(request.channel_root));
  HM_TRY(requireCanonicalUpdatePath(request.app_bundle_path));

  HM_TRY_ASSIGN(auto identifierFolder, resolveIdentifierFolder(environment, request.identifier));

  auto rootParent = pathParent(request.channel_root);
  if (!rootParent || !equalsIgnoringAsciiCase(*rootParent, identifierFolder)) {
    return fail(Error::InvalidUpdatePath);
  }

  const std::string requestName = prepareRequestFileName(request.transaction_id);
  auto requestParent = pathParent(requestPath);
  if (!requestParent || !equalsIgnoringAsciiCase(*requestParent, request.channel_root) ||
      pathLeaf(requestPath) != requestName) {
    return fail(Error::InvalidUpdatePath);
  }

  const std::string_view rootLeaf = pathLeaf(request.channel_root);
  {
    HM_TRY_ASSIGN(auto identifierDir, openDirectoryOwned(io, FileHandle{}, identifierFolder));
    HM_TRY_ASSIGN(auto rootDir, openDirectoryOwned(io, identifierDir.get(), rootLeaf));
    // The request must be a regular file reached one level at a time, never through a link.
    HM_TRY(openArchiveFile(io, rootDir.get(), requestName));
  }

  VersionMetadata installed;
  {
    HM_TRY_ASSIGN(auto appDir, openDirectoryOwned(io, FileHandle{}, request.app_bundle_path));
    HM_TRY_ASSIGN(auto metadata, readBundleVersionMetadata(io, appDir.get()));
    installed = std::move(metadata);
  }

  HM_TRY(checkInstalledIdentity(request, installed));
  HM_TRY(checkManagedRule(request, installed));

  if (!requestRootLeafMatches(rootLeaf, request.channel, installed)) {
    return fail(Error::InvalidUpdatePath);
  }
  if (!equalsIgnoringAsciiCase(request.app_bundle_path, joinPath(request.channel_root, "app"))) {
    return fail(Error::InvalidUpdatePath);
  }
  return {};
}

}  // namespace

std::string prepareRequestFileName(std::string_view transactionId) {
  std::string name;
  name.reserve(kRequestFilePrefix.size() + transactionId.size() + kRequestFileSuffix.size());
  name.append(kRequestFilePrefix).append(transactionId).append(kRequestFileSuffix);
  return name;
}

std::string joinWithHyphen(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(1, '-').append(b);
  return joined;
}

bool isValidFileNameComponent(std::string_view name) noexcept {
  return name.find('/') == std::string_view::npos && validateArchivePath(name).has_value();
}

Status requireCanonicalUpdatePath(std::string_view path) {
  if (!isAbsoluteKind(classifyPath(path))) return fail(Error::InvalidUpdatePath);
  try {
    HM_TRY_ASSIGN(auto resolved, resolvePathLexically(path));
    if (!equalsIgnoringAsciiCase(resolved, path)) return fail(Error::InvalidUpdatePath);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  if (path.find('\0') != std::string_view::npos) return fail(Error::InvalidUpdatePath);
  return {};
}

bool requestRootLeafMatches(std::string_view leaf, std::string_view channel,
                            const VersionMetadata& installed) {
  if (leaf == channel) return true;
  if (installed.name && isValidFileNameComponent(*installed.name) && leaf == *installed.name) {
    return true;
  }
  if (installed.displayName) {
    const std::string candidate = channel == "stable"
                                      ? std::string(*installed.displayName)
                                      : joinWithHyphen(*installed.displayName, channel);
    if (!isValidFileNameComponent(candidate)) return false;
    return leaf == candidate;
  }
  return false;
}

Result<PrepareRequest> parsePrepareRequest(std::string_view bytes) {
  try {
    HM_TRY_ASSIGN(auto document, JsonDocument::parse(bytes, kPrepareRequestMaxBytes, Error::UpdateDocumentTooLarge));
    std::array<JsonValue, fieldCount> values;
    HM_TRY(readObjectFields(document.root(), kFields, UnknownKeys::reject, values));

    PrepareRequest request;
    HM_TRY_ASSIGN(auto schema, values[fSchemaVersion].asInteger<std::uint32_t>());
    request.schema_version = schema;
    request.transaction_id = requiredText(values[fTransactionId]);
    request.identifier = requiredText(values[fIdentifier]);
    request.channel = requiredText(values[fChannel]);
    request.version = requiredText(values[fVersion]);
    request.platform = requiredText(values[fPlatform]);
    request.arch = requiredText(values[fArch]);
    request.hash = requiredText(values[fHash]);
    request.base_hash = requiredText(values[fBaseHash]);
    request.base_url = requiredText(values[fBaseUrl]);
    request.download_base_url = optionalText(values[fDownloadBaseUrl]);
    request.installation_id = optionalText(values[fInstallationId]);
    request.channel_root = requiredText(values[fChannelRoot]);
    request.app_bundle_path = requiredText(values[fAppBundlePath]);
    request.artifact_file = requiredText(values[fArtifactFile]);
    request.tar_sha256 = optionalText(values[fTarSha256]);
    const JsonValue tarSize = values[fTarSize];
    if (tarSize.present() && !tarSize.isNull()) {
      HM_TRY_ASSIGN(auto size, tarSize.asInteger<std::uint64_t>());
      request.tar_size = size;
    }
    return request;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<LoadedPrepareRequest> readPrepareRequest(FileSystem& io, std::string_view requestPath) {
  try {
    HM_TRY(requireCanonicalUpdatePath(requestPath));
    auto parent = pathParent(requestPath);
    if (!parent) return fail(Error::InvalidUpdatePath);
    const std::string_view leaf = pathLeaf(requestPath);
    if (leaf.empty()) return fail(Error::InvalidUpdatePath);

    LoadedPrepareRequest loaded;
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(io, FileHandle{}, *parent));
    loaded.folder = std::move(folder);

    HM_TRY_ASSIGN(auto bytes, readArchiveDocument(io, loaded.folder.get(), leaf, kPrepareRequestMaxBytes));
    loaded.bytes = std::move(bytes);

    HM_TRY_ASSIGN(auto request, parsePrepareRequest(loaded.bytes));
    loaded.request = std::move(request);
    return loaded;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status validatePrepareRequest(const PrepareRequest& request) {
  const auto invalid = [] { return fail(Error::InvalidPrepareRequest); };
  if (request.schema_version != 1 || request.transaction_id.size() != 32) return invalid();
  if (!isValidFileNameComponent(request.identifier)) return invalid();
  if (!isPrintableText(request.version)) return invalid();
  if (!isBuildHash(request.hash)) return invalid();
  if (!isBuildHash(request.base_hash)) return invalid();
  if (request.platform != "win") return invalid();
  if (request.arch != "x64") return invalid();
  if (!isLowerHex(request.transaction_id, 32)) return invalid();
  if (!isKnownChannel(request.channel)) return invalid();
  if (!isValidFileNameComponent(request.artifact_file)) return invalid();
  const std::string_view artifact = request.artifact_file;
  if (artifact.size() < kArchiveSuffix.size() || !artifact.ends_with(kArchiveSuffix)) {
    return invalid();
  }
  HM_TRY_ASSIGN(auto prefix, artifactNamePrefix(request.channel, request.platform, request.arch));
  if (!artifact.starts_with(prefix)) return invalid();
  if (request.tar_sha256 && !isLowerHex(*request.tar_sha256, 64)) return invalid();
  if (request.tar_size && (*request.tar_size % 512 != 0 || *request.tar_size < kMinRequestTarSize ||
                           *request.tar_size > kMaxRequestTarSize)) {
    return invalid();
  }
  if (request.tar_sha256.has_value() != request.tar_size.has_value()) return invalid();
  return {};
}

Status validatePrepareTarget(FileSystem& io, const Environment& environment,
                             std::string_view requestPath, const PrepareRequest& request) {
  try {
    return validateTargetUnguarded(io, environment, requestPath, request);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
