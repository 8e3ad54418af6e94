// The update plan's strict reader and the name rules shared by update application.
#include "extractor/updates/application/update_plan.h"

#include <array>
#include <cstddef>
#include <new>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/json_reader.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

enum PlanField : std::size_t {
  fSchemaVersion,
  fTransactionId,
  fIdentifier,
  fChannel,
  fPlatform,
  fArch,
  fVersion,
  fHash,
  fChannelRoot,
  fAppBundlePath,
  fRetainedTarPath,
  fStagingPath,
  fRecipePath,
  fRecipeSha256,
  fParentPid,
  fResultPath,
  fFieldCount,
};

constexpr std::array<JsonField, fFieldCount> kPlanFields{{
    {"schema_version", JsonFieldType::integer, true, false},
    {"transaction_id", JsonFieldType::string, true, false},
    {"identifier", JsonFieldType::string, true, false},
    {"channel", JsonFieldType::string, true, false},
    {"platform", JsonFieldType::string, true, false},
    {"arch", JsonFieldType::string, true, false},
    {"version", JsonFieldType::string, true, false},
    {"hash", JsonFieldType::string, true, false},
    {"channel_root", JsonFieldType::string, true, false},
    {"app_bundle_path", JsonFieldType::string, true, false},
    {"retained_tar_path", JsonFieldType::string, false, false},
    {"staging_path", JsonFieldType::string, false, true},
    {"recipe_path", JsonFieldType::string, false, true},
    {"recipe_sha256", JsonFieldType::string, false, true},
    {"parent_pid", JsonFieldType::integer, true, false},
    {"result_path", JsonFieldType::string, true, false},
}};

Status readString(JsonValue value, std::string& out) {
  HM_TRY_ASSIGN(auto text, value.asString());
  out.assign(text);
  return {};
}

Status readOptionalString(JsonValue value, std::optional<std::string>& out) {
  HM_TRY_ASSIGN(auto text, value.asOptionalString());
  if (text) out.emplace(*text);
  else out.reset();
  return {};
}

Result<std::string> buildPlanFileName(std::string_view transactionId, std::string_view suffix) {
  if (!isTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  try {
    std::string name;
    name.reserve(kUpdatePlanFilePrefix.size() + transactionId.size() + suffix.size());
    name.append(kUpdatePlanFilePrefix).append(transactionId).append(suffix);
    return name;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<UpdatePlan> parseUpdatePlan(std::string_view bytes) {
  try {
    HM_TRY_ASSIGN(auto document, JsonDocument::parse(bytes, kUpdatePlanMaxBytes, Error::InvalidUpdatePlan));
    std::array<JsonValue, fFieldCount> values{};
    HM_TRY(readObjectFields(document.root(), kPlanFields, UnknownKeys::reject, values));

    UpdatePlan plan;
    HM_TRY_ASSIGN(auto schema, values[fSchemaVersion].asInteger<std::uint32_t>());
    plan.schema_version = schema;
    HM_TRY_ASSIGN(auto pid, values[fParentPid].asInteger<std::uint32_t>());
    plan.parent_pid = pid;

    HM_TRY(readString(values[fTransactionId], plan.transaction_id));
    HM_TRY(readString(values[fIdentifier], plan.identifier));
    HM_TRY(readString(values[fChannel], plan.channel));
    HM_TRY(readString(values[fPlatform], plan.platform));
    HM_TRY(readString(values[fArch], plan.arch));
    HM_TRY(readString(values[fVersion], plan.version));
    HM_TRY(readString(values[fHash], plan.hash));
    HM_TRY(readString(values[fChannelRoot], plan.channel_root));
    HM_TRY(readString(values[fAppBundlePath], plan.app_bundle_path));
    HM_TRY(readString(values[fResultPath], plan.result_path));
    if (values[fRetainedTarPath].present()) {
      HM_TRY(readString(values[fRetainedTarPath], plan.retained_tar_path));
    }
    HM_TRY(readOptionalString(values[fStagingPath], plan.staging_path));
    HM_TRY(readOptionalString(values[fRecipePath], plan.recipe_path));
    HM_TRY(readOptionalString(values[fRecipeSha256], plan.recipe_sha256));
    return plan;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<UpdatePlan> readUpdatePlan(std::string_view planPath, FileSystem& fs) {
  HM_TRY(requireCanonicalAbsolutePath(planPath));
  {
    // The path itself, not what a link there points at.
    auto info = fs.statAt(FileHandle{}, planPath);
    if (!info || info->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  }
  // Judged again on the open handle: the name may have been replaced since the first look.
  HM_TRY_ASSIGN(auto bytes, readRegularFile(fs, FileHandle{}, planPath,
                                            {.maxBytes = kUpdatePlanMaxBytes,
                                             .folder = Error::InvalidUpdatePlan,
                                             .notRegularFile = Error::InvalidUpdatePlan,
                                             .tooLarge = Error::InvalidUpdatePlan}));
  return parseUpdatePlan(bytes);
}

bool isTransactionId(std::string_view text) noexcept { return isLowerHex(text, 32); }

Result<std::string> buildUpdatePlanFileName(std::string_view transactionId) {
  return buildPlanFileName(transactionId, kUpdatePlanFileSuffix);
}

Result<std::string> buildUpdateResultFileName(std::string_view transactionId) {
  return buildPlanFileName(transactionId, kUpdateResultFileSuffix);
}

bool isUpdateResultFileName(std::string_view name) noexcept {
  const std::size_t affixes = kUpdatePlanFilePrefix.size() + kUpdateResultFileSuffix.size();
  if (name.size() < affixes || !name.starts_with(kUpdatePlanFilePrefix) || !name.ends_with(kUpdateResultFileSuffix)) {
    return false;
  }
  return isTransactionId(name.substr(kUpdatePlanFilePrefix.size(), name.size() - affixes));
}

Result<std::string_view> selectPlanPayloadPath(const UpdatePlan& plan) {
  if (plan.schema_version == kFullArchivePlanSchema) {
    if (plan.retained_tar_path.empty() || plan.staging_path || plan.recipe_path ||
        plan.recipe_sha256) {
      return fail(Error::InvalidUpdatePlan);
    }
    return std::string_view(plan.retained_tar_path);
  }
  if (plan.schema_version == kPreparedStagePlanSchema) {
    if (!plan.retained_tar_path.empty() || !plan.staging_path || !plan.recipe_path ||
        !plan.recipe_sha256 || !isLowerHex(*plan.recipe_sha256, 64)) {
      return fail(Error::InvalidUpdatePlan);
    }
    return std::string_view(*plan.recipe_path);
  }
  return fail(Error::InvalidUpdatePlan);
}

Result<std::string> planPayloadFileName(std::uint32_t schemaVersion, std::string_view hash) {
  if (schemaVersion == kFullArchivePlanSchema) return concatStrings(hash, ".tar");
  if (schemaVersion == kPreparedStagePlanSchema) return concatStrings(hash, ".recipe.json");
  return fail(Error::InvalidUpdatePlan);
}

bool channelRootNameMatches(std::string_view leaf, std::string_view channel,
                            std::string_view appName) noexcept {
  if (channel != "stable" && channel != "canary" && channel != "dev") return false;
  if (equalsIgnoringAsciiCase(leaf, channel)) return true;
  if (equalsIgnoringAsciiCase(leaf, appName)) return true;
  constexpr std::string_view kStableSuffix = "-stable";
  if (channel == "stable" && leaf.size() == appName.size() + kStableSuffix.size() &&
      equalsIgnoringAsciiCase(leaf.substr(0, appName.size()), appName) &&
      equalsIgnoringAsciiCase(leaf.substr(appName.size()), kStableSuffix)) {
    return true;
  }
  return false;
}

Result<std::string> concatStrings(std::string_view a, std::string_view b) {
  try {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a).append(b);
    return text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void freeParsedUpdatePlan(UpdatePlan& plan) noexcept { plan = UpdatePlan{}; }

void freeInstalledVersionNames(InstalledVersionNames& names) noexcept {
  names = InstalledVersionNames{};
}

}  // namespace hm
