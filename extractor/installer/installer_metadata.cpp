#include "extractor/installer/installer_metadata.h"

#include <array>
#include <new>

#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// These values index both kFields and the slot array, so their order must match the table's.
// installRootName must stay last: used as a count, it is 5 and leaves out just that entry, while
// fieldCount is 6.
enum FieldIndex : std::size_t { identifier, name, channel, hash, showProgress, installRootName, fieldCount };

constexpr std::array<JsonField, fieldCount> kFields = {{
    {"identifier", JsonFieldType::string, true, false},
    {"name", JsonFieldType::string, true, false},
    {"channel", JsonFieldType::string, true, false},
    {"hash", JsonFieldType::string, false, true},
    {"showProgress", JsonFieldType::boolean, false, false},
    {"install_root_name", JsonFieldType::string, false, true},
}};

Result<InstallerMetadata> readMetadata(std::string_view bytes, bool adjacent) {
  try {
    HM_TRY_ASSIGN(auto document, JsonDocument::parse(bytes, kMaxInstallerMetadataBytes, Error::StreamTooLong));
    // The embedded form knows no "install_root_name"; only the adjacent file may carry it
    // (and anything else, which is skipped).
    const std::size_t known = adjacent ? fieldCount : installRootName;
    std::array<JsonValue, fieldCount> values{};
    HM_TRY(readObjectFields(document.root(), std::span(kFields.data(), known),
                            adjacent ? UnknownKeys::skip : UnknownKeys::reject, std::span(values.data(), known)));
    InstallerMetadata metadata;
    auto text = [&](FieldIndex i) -> Result<std::string> {
      HM_TRY_ASSIGN(auto value, values[i].asString());
      return std::string(value);
    };
    auto optionalText = [&](FieldIndex i) -> Result<std::optional<std::string>> {
      HM_TRY_ASSIGN(auto value, values[i].asOptionalString());
      if (!value) return std::optional<std::string>{};
      return std::optional<std::string>(std::string(*value));
    };
    HM_TRY_ASSIGN(auto id, text(identifier));
    HM_TRY_ASSIGN(auto appName, text(name));
    HM_TRY_ASSIGN(auto appChannel, text(channel));
    HM_TRY_ASSIGN(auto buildHash, optionalText(hash));
    metadata.identifier = std::move(id);
    metadata.name = std::move(appName);
    metadata.channel = std::move(appChannel);
    metadata.hash = std::move(buildHash);
    if (values[showProgress].present()) {
      HM_TRY_ASSIGN(auto flag, values[showProgress].asBool());
      metadata.showProgress = flag;
    }
    if (adjacent) {
      HM_TRY_ASSIGN(auto rootName, optionalText(installRootName));
      metadata.install_root_name = std::move(rootName);
    }
    return metadata;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<InstallerMetadata> parseInstallerMetadata(std::string_view bytes) { return readMetadata(bytes, false); }

Result<InstallerMetadata> parseAdjacentInstallerMetadata(std::string_view bytes) {
  return readMetadata(bytes, true);
}

// Callers need this before identifier and channel become folder names in the install path; the
// display name is not checked here.
bool hasValidInstallIdentity(const InstallerMetadata& metadata) noexcept {
  return isValidNameComponent(metadata.identifier) && isKnownChannel(metadata.channel);
}

}  // namespace hm
