#pragma once
// The update plan: the document ".hollowmere-update-<transaction id>.json" that the running
// application writes into its channel root before it starts a temporary copy of the
// extractor with "--apply-update". This header holds the record, its strict reader and the
// small name rules that update application shares (transaction ids, plan and result file
// names, the payload path chosen by schema, the channel-root leaf rule). Nothing here
// writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/foundation/version_metadata.h"

namespace hm {

// Largest plan file accepted (exactly this many bytes is read).
inline constexpr std::uint64_t kUpdatePlanMaxBytes = 65536;

inline constexpr std::uint32_t kFullArchivePlanSchema = 1;   // payload: a retained tar
inline constexpr std::uint32_t kPreparedStagePlanSchema = 2; // payload: a prepared stage's recipe

inline constexpr std::string_view kUpdatePlanFilePrefix = ".hollowmere-update-";
inline constexpr std::string_view kUpdatePlanFileSuffix = ".json";
inline constexpr std::string_view kUpdateResultFileSuffix = ".result.json";

// The parsed plan. Every text is owned. Nothing has been checked but the JSON shape; the
// field rules are `validateUpdatePlan`'s (update_plan_check.h).
struct UpdatePlan {
  std::uint32_t schema_version = 0;
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string channel_root;
  std::string app_bundle_path;
  std::string retained_tar_path;              // empty when absent
  std::optional<std::string> staging_path;    // absent or null: nullopt
  std::optional<std::string> recipe_path;     // absent or null: nullopt
  std::optional<std::string> recipe_sha256;   // absent or null: nullopt
  std::uint32_t parent_pid = 0;
  std::string result_path;
};

// Reads the plan at `planPath`: the path must be canonical absolute (`InvalidUpdatePath`)
// and name a regular file, not a link (a failed stat, `FileNotFound` included, or another
// kind: `InvalidUpdatePath`). The open file must still be a regular file of at most 64 KiB
// (else `InvalidUpdatePlan`); growing beyond that while it is read is `StreamTooLong`.
// Then `parseUpdatePlan`. Open and read errors of the file layer pass through.
Result<UpdatePlan> readUpdatePlan(std::string_view planPath, FileSystem& fs);

// Parses the plan's bytes strictly: one JSON object (else `UnexpectedToken`), only the
// sixteen known keys (`UnknownField`), none twice (`DuplicateField`), every required key
// present (`MissingField`); `schema_version` and `parent_pid` unsigned 32-bit integers,
// every other value a string, null accepted for `staging_path`, `recipe_path` and
// `recipe_sha256`. Wrong types and numbers fail with the JSON reader's errors
// (`UnexpectedToken`, `InvalidNumber`, `Overflow`), malformed JSON with `SyntaxError` or
// `UnexpectedEndOfInput`.
Result<UpdatePlan> parseUpdatePlan(std::string_view bytes);

// Exactly 32 bytes, each 0-9 or a-f (uppercase refused).
bool isTransactionId(std::string_view text) noexcept;

// ".hollowmere-update-" + id + ".json"; `InvalidUpdatePlan` when the id fails
// `isTransactionId`.
Result<std::string> buildUpdatePlanFileName(std::string_view transactionId);
// ".hollowmere-update-" + id + ".result.json"; same errors.
Result<std::string> buildUpdateResultFileName(std::string_view transactionId);
// Whether `name` is such a result's name for some transaction id (exact case).
bool isUpdateResultFileName(std::string_view name) noexcept;

// The payload the plan names, by schema (a view into `plan`):
// - schema 1: `retained_tar_path` not empty, the three stage fields null -> `retained_tar_path`;
// - schema 2: `retained_tar_path` empty, `staging_path` and `recipe_path` given,
//   `recipe_sha256` 64 lowercase hexadecimal digits -> `recipe_path`;
// anything else: `InvalidUpdatePlan`.
Result<std::string_view> selectPlanPayloadPath(const UpdatePlan& plan);

// The payload's file name for `hash`: hash + ".tar" (schema 1) or hash + ".recipe.json"
// (schema 2); any other schema gives `InvalidUpdatePlan`.
Result<std::string> planPayloadFileName(std::uint32_t schemaVersion, std::string_view hash);

// The channel-root leaf rule of update application: false unless `channel` is exactly
// "stable", "canary" or "dev"; then true when the leaf equals the channel or `appName`
// (the installed bundle's `name`), or, on stable only, `appName` + "-stable"; ASCII case
// ignored throughout.
bool channelRootNameMatches(std::string_view leaf, std::string_view channel,
                            std::string_view appName) noexcept;

// a followed by b.
Result<std::string> concatStrings(std::string_view a, std::string_view b);

// Releases every text of the record (it stays usable as an empty plan).
void freeParsedUpdatePlan(UpdatePlan& plan) noexcept;
// Releases the name and displayName of `readInstalledVersionNames`' record.
void freeInstalledVersionNames(InstalledVersionNames& names) noexcept;

}  // namespace hm
