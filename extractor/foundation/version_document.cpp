// The one reader of a bundle's version document.

#include "extractor/foundation/version_document.h"

#include <new>

namespace hm {
namespace {

// The keys' names and JSON types, by `VersionKey`.
struct KeyRow {
  std::string_view name;
  JsonFieldType type;
};
constexpr std::array<KeyRow, kVersionKeyCount> kKeys{{
    {"identifier", JsonFieldType::string},
    {"channel", JsonFieldType::string},
    {"version", JsonFieldType::string},
    {"hash", JsonFieldType::string},
    {"name", JsonFieldType::string},
    {"displayName", JsonFieldType::string},
    {"baseUrl", JsonFieldType::string},
    {"managed", JsonFieldType::object},
}};
static_assert(kKeys[static_cast<std::size_t>(VersionKey::managed)].name == "managed");

Result<ManagedUpdateMetadata> parseManaged(JsonValue object) {
  static constexpr std::array<JsonField, 3> kFields{{
      {"appId", JsonFieldType::string, true, false},
      {"apiUrl", JsonFieldType::string, false, false},
      {"baseUrl", JsonFieldType::string, false, true},
  }};
  std::array<JsonValue, kFields.size()> values;
  HM_TRY(readObjectFields(object, kFields, UnknownKeys::skip, values));
  ManagedUpdateMetadata managed;
  managed.appId = std::string(*values[0].asString());
  managed.apiUrl = values[1].present() ? std::string(*values[1].asString())
                                       : std::string(kDefaultUpdateApiUrl);
  if (auto baseUrl = *values[2].asOptionalString()) managed.baseUrl = std::string(*baseUrl);
  return managed;
}

// The members one reading declares, and which key each one is.
struct DeclaredKeys {
  std::array<JsonField, kVersionKeyCount> fields{};
  std::array<VersionKey, kVersionKeyCount> keys{};
  std::size_t count = 0;
  std::optional<ManagedUpdateMetadata> managed;
};

DeclaredKeys declare(const VersionReading& reading) noexcept {
  DeclaredKeys declared;
  for (std::size_t i = 0; i < kVersionKeyCount; ++i) {
    const KeyDemand demand = reading.demands[i];
    if (demand == KeyDemand::skipped) continue;
    declared.fields[declared.count] = {kKeys[i].name, kKeys[i].type, demand == KeyDemand::required,
                                       demand == KeyDemand::optional};
    declared.keys[declared.count] = static_cast<VersionKey>(i);
    ++declared.count;
  }
  return declared;
}

Status acceptMember(void* context, std::size_t index, JsonValue value) noexcept {
  auto& declared = *static_cast<DeclaredKeys*>(context);
  if (declared.keys[index] != VersionKey::managed || value.isNull()) return {};
  try {
    HM_TRY_ASSIGN(auto managed, parseManaged(value));
    declared.managed = std::move(managed);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<VersionDocument> VersionDocument::read(std::string_view text, const VersionReading& reading) {
  try {
    HM_TRY_ASSIGN(auto json, JsonDocument::parse(text, kVersionDocumentCap, reading.tooLarge));
    DeclaredKeys declared = declare(reading);
    std::array<JsonValue, kVersionKeyCount> values;
    const std::span<const JsonField> fields(declared.fields.data(), declared.count);
    HM_TRY(readObjectFields(json.root(), fields, UnknownKeys::skip,
                            std::span<JsonValue>(values.data(), declared.count), acceptMember,
                            &declared));
    VersionDocument document(std::move(json), reading);
    for (std::size_t i = 0; i < declared.count; ++i) {
      const VersionKey key = declared.keys[i];
      if (key == VersionKey::managed) continue;
      document.texts_[static_cast<std::size_t>(key)] = *values[i].asOptionalString();
    }
    document.managed_ = std::move(declared.managed);
    return document;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
