// The prepared-update document: writing, its reader in two strictnesses and the plan
// match.

#include "extractor/updates/prepared_update/prepared_update.h"

#include <array>
#include <concepts>
#include <new>

#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/json_writer.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {
namespace {

// Both readers know the same ten keys, in the writer's order, and one more key of their
// own; what differs is which keys are required, which may be null and whether a key outside
// the table is refused (preparation) or skipped (application).
enum DocumentKey : std::size_t {
  kSchemaVersion,
  kIdentifier,
  kChannel,
  kPlatform,
  kArch,
  kVersion,
  kHash,
  kStagingPath,
  kRecipePath,
  kRecipeSha256,
  kReadersOwnKey,
  kDocumentKeyCount,
};

using DocumentFields = std::array<JsonField, kDocumentKeyCount>;

constexpr DocumentFields documentFields(bool strict, std::string_view ownKey) {
  return {{
      {"schema_version", JsonFieldType::integer, !strict, false},
      {"identifier", JsonFieldType::string, true, false},
      {"channel", JsonFieldType::string, true, false},
      {"platform", JsonFieldType::string, true, false},
      {"arch", JsonFieldType::string, true, false},
      {"version", JsonFieldType::string, true, false},
      {"hash", JsonFieldType::string, true, false},
      {"staging_path", JsonFieldType::string, strict, !strict},
      {"recipe_path", JsonFieldType::string, strict, !strict},
      {"recipe_sha256", JsonFieldType::string, strict, !strict},
      {ownKey, JsonFieldType::string, strict, false},
  }};
}

// Preparation's own key is the artifact it downloaded; application's the retained archive
// of a full-archive plan, which preparation never writes.
constexpr DocumentFields kPreparationFields = documentFields(true, "artifact_file");
constexpr DocumentFields kApplicationFields = documentFields(false, "retained_tar_path");

std::string& readersOwnMember(PreparedUpdate& record) { return record.artifact_file; }
std::string& readersOwnMember(PreparedUpdateForApply& record) { return record.retained_tar_path; }

// A text member: left as it is when the key is absent.
void take(JsonValue value, std::string& member) {
  if (value.present()) member = std::string(*value.asString());
}

// A member that may be null: absent and null are both no value.
void take(JsonValue value, std::optional<std::string>& member) {
  auto text = *value.asOptionalString();
  if (text) member = std::string(*text);
}

// The one reader of the document; `PreparedUpdate` reads it as preparation does,
// `PreparedUpdateForApply` as application does.
template <class Record>
Result<Record> parseDocument(std::string_view bytes) {
  constexpr bool strict = std::same_as<Record, PreparedUpdate>;
  try {
    HM_TRY_ASSIGN(auto document,
                  JsonDocument::parse(bytes, kPreparedUpdateMaxBytes, Error::UpdateDocumentTooLarge));
    std::array<JsonValue, kDocumentKeyCount> values;
    HM_TRY(readObjectFields(document.root(), strict ? kPreparationFields : kApplicationFields,
                            strict ? UnknownKeys::reject : UnknownKeys::skip, values));
    Record record;
    if (values[kSchemaVersion].present()) {
      HM_TRY_ASSIGN(record.schema_version, values[kSchemaVersion].asInteger<std::uint32_t>());
    }
    take(values[kIdentifier], record.identifier);
    take(values[kChannel], record.channel);
    take(values[kPlatform], record.platform);
    take(values[kArch], record.arch);
    take(values[kVersion], record.version);
    take(values[kHash], record.hash);
    take(values[kStagingPath], record.staging_path);
    take(values[kRecipePath], record.recipe_path);
    take(values[kRecipeSha256], record.recipe_sha256);
    take(values[kReadersOwnKey], readersOwnMember(record));
    return record;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

bool sameOptional(const std::optional<std::string>& a,
                  const std::optional<std::string_view>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::string_view(*a) == *b;
}

bool matchesPlan(const PreparedUpdateForApply& document,
                 const PreparedUpdatePlanFields& plan) noexcept {
  return document.schema_version == plan.schema_version &&
         document.identifier == plan.identifier && document.channel == plan.channel &&
         document.platform == plan.platform && document.arch == plan.arch &&
         document.version == plan.version && document.hash == plan.hash &&
         document.retained_tar_path == plan.retained_tar_path &&
         sameOptional(document.staging_path, plan.staging_path) &&
         sameOptional(document.recipe_path, plan.recipe_path) &&
         sameOptional(document.recipe_sha256, plan.recipe_sha256);
}

Result<bool> matchesPlanUnguarded(FileSystem& io, std::string_view folderPath,
                                  std::string_view fileName,
                                  const PreparedUpdatePlanFields& plan) {
  const std::string path = joinPath(folderPath, fileName);
  HM_TRY_ASSIGN(auto bytes,
                readRegularFile(io, FileHandle{}, path, {.maxBytes = kPreparedUpdateMaxBytes}));
  HM_TRY_ASSIGN(auto document, parsePreparedUpdateForApply(bytes));
  return matchesPlan(document, plan);
}

}  // namespace

std::string preparedStageName(std::string_view a, std::string_view b) {
  std::string name;
  name.reserve(a.size() + 10 + b.size());
  name.append(a).append(".prepared-").append(b);
  return name;
}

std::string_view preparedStageHash(std::string_view name, std::string_view appName) noexcept {
  constexpr std::string_view infix = ".prepared-";
  if (!name.starts_with(appName) || !name.substr(appName.size()).starts_with(infix)) return {};
  std::string_view hash = name.substr(appName.size() + infix.size());
  return isBuildHash(hash) ? hash : std::string_view{};
}

Result<std::string> preparedUpdateJson(const PreparedUpdate& record) {
  try {
    return writeJsonToString(JsonLayout::compact, [&](JsonWriter& writer) -> Status {
      HM_TRY(writer.beginObject());
      HM_TRY(writer.memberUnsigned("schema_version", record.schema_version));
      HM_TRY(writer.member("identifier", record.identifier));
      HM_TRY(writer.member("channel", record.channel));
      HM_TRY(writer.member("platform", record.platform));
      HM_TRY(writer.member("arch", record.arch));
      HM_TRY(writer.member("version", record.version));
      HM_TRY(writer.member("hash", record.hash));
      HM_TRY(writer.member("staging_path", record.staging_path));
      HM_TRY(writer.member("recipe_path", record.recipe_path));
      HM_TRY(writer.member("recipe_sha256", record.recipe_sha256));
      HM_TRY(writer.member("artifact_file", record.artifact_file));
      return writer.endObject();
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status writePreparedUpdate(FileSystem& io, FileHandle selfExtractionDir,
                           const PreparedUpdate& record) {
  auto existing = io.statAt(selfExtractionDir, kPreparedUpdateFileName);
  if (existing) {
    if (existing->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  } else if (existing.error() != Error::FileNotFound) {
    return fail(existing.error());
  }
  HM_TRY_ASSIGN(auto text, preparedUpdateJson(record));
  return replaceDocumentAtomically(io, selfExtractionDir, kPreparedUpdateFileName, text);
}

Result<PreparedUpdate> parsePreparedUpdate(std::string_view bytes) {
  return parseDocument<PreparedUpdate>(bytes);
}

Result<PreparedUpdateForApply> parsePreparedUpdateForApply(std::string_view bytes) {
  return parseDocument<PreparedUpdateForApply>(bytes);
}

bool preparedUpdateMatchesPlan(std::string_view folderPath, std::string_view fileName,
                               const PreparedUpdatePlanFields& plan, FileSystem& io) noexcept {
  try {
    auto matched = matchesPlanUnguarded(io, folderPath, fileName, plan);
    return matched && *matched;
  } catch (...) {
    return false;
  }
}

}  // namespace hm
