// The prepared-update document: writing, the two readers and the plan match.

#include "extractor/updates/prepared_update/prepared_update.h"

#include <array>
#include <new>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/recipe.h"
#include "extractor/foundation/atomic_document.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/json_writer.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/rooted_access.h"

namespace hm {
namespace {

std::string requiredText(JsonValue value) { return std::string(*value.asString()); }

std::optional<std::string> optionalText(JsonValue value) {
  auto text = *value.asOptionalString();
  if (!text) return std::nullopt;
  return std::string(*text);
}

Result<std::uint32_t> schemaOf(JsonValue value) { return value.asInteger<std::uint32_t>(); }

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
  auto file = openFileOwned(io, FileHandle{}, path);
  if (!file) return fail(file.error());
  auto stat = io.stat(file->get());
  if (!stat) return fail(stat.error());
  if (stat->kind != FileKind::file || stat->size > kPreparedUpdateMaxBytes) return false;

  // One byte more than allowed tells a file that grew since the stat.
  std::string bytes(static_cast<std::size_t>(kPreparedUpdateMaxBytes) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    auto got = io.read(file->get(), std::as_writable_bytes(std::span(bytes).subspan(used)));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    used += *got;
    if (used > kPreparedUpdateMaxBytes) return false;
  }
  bytes.resize(used);

  auto document = parsePreparedUpdateForApply(bytes);
  if (!document) return fail(document.error());
  return matchesPlan(*document, plan);
}

}  // namespace

std::string preparedStageName(std::string_view a, std::string_view b) {
  std::string name;
  name.reserve(a.size() + 10 + b.size());
  name.append(a).append(".prepared-").append(b);
  return name;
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
  auto text = preparedUpdateJson(record);
  if (!text) return fail(text.error());
  return replaceDocumentAtomically(io, selfExtractionDir, kPreparedUpdateFileName, *text);
}

Result<PreparedUpdate> parsePreparedUpdate(std::string_view bytes) {
  try {
    static constexpr std::array<JsonField, 11> kFields{{
        {"schema_version", JsonFieldType::integer, false, false},
        {"identifier", JsonFieldType::string, true, false},
        {"channel", JsonFieldType::string, true, false},
        {"platform", JsonFieldType::string, true, false},
        {"arch", JsonFieldType::string, true, false},
        {"version", JsonFieldType::string, true, false},
        {"hash", JsonFieldType::string, true, false},
        {"staging_path", JsonFieldType::string, true, false},
        {"recipe_path", JsonFieldType::string, true, false},
        {"recipe_sha256", JsonFieldType::string, true, false},
        {"artifact_file", JsonFieldType::string, true, false},
    }};
    auto document =
        JsonDocument::parse(bytes, kPreparedUpdateMaxBytes, Error::UpdateDocumentTooLarge);
    if (!document) return fail(document.error());
    std::array<JsonValue, kFields.size()> values;
    HM_TRY(readObjectFields(document->root(), kFields, UnknownKeys::reject, values));

    PreparedUpdate record;
    if (values[0].present()) {
      auto schema = schemaOf(values[0]);
      if (!schema) return fail(schema.error());
      record.schema_version = *schema;
    }
    record.identifier = requiredText(values[1]);
    record.channel = requiredText(values[2]);
    record.platform = requiredText(values[3]);
    record.arch = requiredText(values[4]);
    record.version = requiredText(values[5]);
    record.hash = requiredText(values[6]);
    record.staging_path = requiredText(values[7]);
    record.recipe_path = requiredText(values[8]);
    record.recipe_sha256 = requiredText(values[9]);
    record.artifact_file = requiredText(values[10]);
    return record;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<PreparedUpdateForApply> parsePreparedUpdateForApply(std::string_view bytes) {
  try {
    static constexpr std::array<JsonField, 11> kFields{{
        {"schema_version", JsonFieldType::integer, true, false},
        {"identifier", JsonFieldType::string, true, false},
        {"channel", JsonFieldType::string, true, false},
        {"platform", JsonFieldType::string, true, false},
        {"arch", JsonFieldType::string, true, false},
        {"version", JsonFieldType::string, true, false},
        {"hash", JsonFieldType::string, true, false},
        {"staging_path", JsonFieldType::string, false, true},
        {"recipe_path", JsonFieldType::string, false, true},
        {"recipe_sha256", JsonFieldType::string, false, true},
        {"retained_tar_path", JsonFieldType::string, false, false},
    }};
    auto document =
        JsonDocument::parse(bytes, kPreparedUpdateMaxBytes, Error::UpdateDocumentTooLarge);
    if (!document) return fail(document.error());
    std::array<JsonValue, kFields.size()> values;
    HM_TRY(readObjectFields(document->root(), kFields, UnknownKeys::skip, values));

    PreparedUpdateForApply record;
    auto schema = schemaOf(values[0]);
    if (!schema) return fail(schema.error());
    record.schema_version = *schema;
    record.identifier = requiredText(values[1]);
    record.channel = requiredText(values[2]);
    record.platform = requiredText(values[3]);
    record.arch = requiredText(values[4]);
    record.version = requiredText(values[5]);
    record.hash = requiredText(values[6]);
    record.staging_path = optionalText(values[7]);
    record.recipe_path = optionalText(values[8]);
    record.recipe_sha256 = optionalText(values[9]);
    if (values[10].present()) record.retained_tar_path = requiredText(values[10]);
    return record;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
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
