#pragma once
// The prepared-update document ".hollowmere-prepared-update.json" in the install root's
// "self-extraction" folder: it describes the one verified stage that update preparation
// left beside the installed "app" folder. Preparation builds and writes it and reads it
// back strictly on its next run; update application reads it leniently and trusts a
// prepared-stage plan only while this document still describes exactly what the plan
// names.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

inline constexpr std::string_view kPreparedUpdateFileName = ".hollowmere-prepared-update.json";
inline constexpr std::uint32_t kPreparedUpdateSchemaVersion = 2;
// Largest prepared-update document read (exactly this many bytes is accepted).
inline constexpr std::uint64_t kPreparedUpdateMaxBytes = 65536;
// Largest recipe file that is hashed into the document.
inline constexpr std::uint64_t kPreparedRecipeMaxBytes = 134217728;

// The document as update preparation writes and reads it. Members in the order the writer
// emits them. Every text is owned.
struct PreparedUpdate {
  std::uint32_t schema_version = kPreparedUpdateSchemaVersion;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string staging_path;
  std::string recipe_path;
  std::string recipe_sha256;
  std::string artifact_file;
};

// The document as update application reads it: unknown keys (`artifact_file` among them)
// are skipped, the three stage keys may be null or absent, `retained_tar_path` is empty
// when absent.
struct PreparedUpdateForApply {
  std::uint32_t schema_version = 0;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::optional<std::string> staging_path;
  std::optional<std::string> recipe_path;
  std::optional<std::string> recipe_sha256;
  std::string retained_tar_path;
};

// a + ".prepared-" + b. With the last component of `app_bundle_path` this is the prepared
// stage's name; with the whole `app_bundle_path` it is the stage's full path.
std::string preparedStageName(std::string_view a, std::string_view b);

// The build hash that the prepared-stage name `name` ("<app>.prepared-<hash>", `appName`
// exactly, the hash 1 to 13 bytes of 0-9 and a-z) carries; empty for any other name.
std::string_view preparedStageHash(std::string_view name, std::string_view appName) noexcept;

// The compact JSON text of `record` (no space, no line break, no final newline).
Result<std::string> preparedUpdateJson(const PreparedUpdate& record);

// Replaces ".hollowmere-prepared-update.json" below `selfExtractionDir` (borrowed)
// atomically with `record`. An existing entry of that name that is not a regular file
// gives `InvalidUpdatePath` and nothing is written; on any failure the previous document
// stays as it was.
Status writePreparedUpdate(FileSystem& io, FileHandle selfExtractionDir,
                           const PreparedUpdate& record);

// Strict reader used by update preparation: `schema_version` optional (default 2), every
// other key required, unknown keys `UnknownField`, repeats `DuplicateField`, missing keys
// `MissingField`, wrong types `UnexpectedToken`; plus the JSON reader's errors.
Result<PreparedUpdate> parsePreparedUpdate(std::string_view bytes);

// Lenient reader used by update application (see `PreparedUpdateForApply`):
// `schema_version` and the six identity keys required, repeats `DuplicateField`.
Result<PreparedUpdateForApply> parsePreparedUpdateForApply(std::string_view bytes);

// What `preparedUpdateMatchesPlan` compares of an update plan.
struct PreparedUpdatePlanFields {
  std::uint32_t schema_version = 0;
  std::string_view identifier;
  std::string_view channel;
  std::string_view platform;
  std::string_view arch;
  std::string_view version;
  std::string_view hash;
  std::string_view retained_tar_path;  // empty when the plan has none
  std::optional<std::string_view> staging_path;
  std::optional<std::string_view> recipe_path;
  std::optional<std::string_view> recipe_sha256;
};

// True when the document `fileName` in the folder `folderPath` (absolute) is a regular file
// of at most 64 KiB that the lenient reader accepts and that equals `plan` byte for byte:
// schema version, the six identity texts and `retained_tar_path`, and each of the three
// stage keys null in both or present in both with equal bytes. Every failure, a missing
// document included, is false.
bool preparedUpdateMatchesPlan(std::string_view folderPath, std::string_view fileName,
                               const PreparedUpdatePlanFields& plan,
                               FileSystem& io) noexcept;

namespace prepared_update_detail {
inline std::string_view textView(std::string_view text) noexcept { return text; }
template <class T>
std::optional<std::string_view> optionalView(const std::optional<T>& value) noexcept {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}
}  // namespace prepared_update_detail

// The same for any plan record whose members carry the plan's key names (texts convertible
// to std::string_view, the three stage keys as std::optional of such texts).
template <class Plan>
  requires(!std::same_as<Plan, PreparedUpdatePlanFields>)
bool preparedUpdateMatchesPlan(std::string_view folderPath, std::string_view fileName,
                               const Plan& plan, FileSystem& io) noexcept {
  using namespace prepared_update_detail;
  PreparedUpdatePlanFields fields;
  fields.schema_version = static_cast<std::uint32_t>(plan.schema_version);
  fields.identifier = textView(plan.identifier);
  fields.channel = textView(plan.channel);
  fields.platform = textView(plan.platform);
  fields.arch = textView(plan.arch);
  fields.version = textView(plan.version);
  fields.hash = textView(plan.hash);
  fields.retained_tar_path = textView(plan.retained_tar_path);
  fields.staging_path = optionalView(plan.staging_path);
  fields.recipe_path = optionalView(plan.recipe_path);
  fields.recipe_sha256 = optionalView(plan.recipe_sha256);
  return preparedUpdateMatchesPlan(folderPath, fileName, fields, io);
}

}  // namespace hm
