// Validation of an update plan against the managed install layout. Each location is
// proved before the next one is looked at, and the two trust flags are raised the moment
// the plan file and the result file have been proved, so that a later refusal still tells
// the caller which of the two it may touch.
#include "extractor/updates/application/update_plan_check.h"

#include <new>
#include <optional>
#include <string>

#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/managed_paths.h"
#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/version_metadata.h"
#include "extractor/integration/manifest/uninstall_manifest.h"
#include "extractor/updates/prepared_update/prepared_update.h"

namespace hm {
namespace {

constexpr std::string_view kSelfExtractionFolder = "self-extraction";

bool isExactChannel(std::string_view channel) noexcept {
  return channel == "stable" || channel == "canary" || channel == "dev";
}

bool hasNoControlBytes(std::string_view text) noexcept {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

Status checkPlanFields(const UpdatePlan& plan) {
  const bool valid =
      (plan.schema_version == kFullArchivePlanSchema ||
       plan.schema_version == kPreparedStagePlanSchema) &&
      isTransactionId(plan.transaction_id) && isExactChannel(plan.channel) &&
      plan.platform == "win" && plan.arch == "x64" && !plan.version.empty() &&
      plan.version.size() <= 256 && hasNoControlBytes(plan.version) && isBuildHash(plan.hash) &&
      plan.parent_pid != 0;
  if (!valid) return fail(Error::InvalidUpdatePlan);
  return {};
}

// `path`'s base name is exactly `fileName` and the whole path is `expected` (resolved,
// ASCII case ignored for the folders; the exact name test keeps the file name's case).
bool isExpectedFile(std::string_view path, std::string_view fileName, std::string_view expected) {
  return pathLeaf(path) == fileName && pathsEqualResolved(path, expected);
}

Status checkResultFile(const UpdatePlan& plan, FileSystem& fs) {
  HM_TRY_ASSIGN(auto resultName, buildUpdateResultFileName(plan.transaction_id));
  const std::string expected = joinPath(plan.channel_root, resultName);
  HM_TRY(requireCanonicalAbsolutePath(plan.result_path));
  if (!isExpectedFile(plan.result_path, resultName, expected)) {
    return fail(Error::InvalidUpdatePath);
  }
  auto info = fs.statAt(FileHandle{}, plan.result_path);
  if (!info) {
    if (info.error() == Error::FileNotFound) return {};  // not written yet
    return fail(info.error());
  }
  if (info->kind != FileKind::file) return fail(Error::InvalidUpdatePath);
  return requireDirectChild(plan.channel_root, plan.result_path, ExpectedKind::file, fs);
}

Status checkPreparedStage(const UpdatePlan& plan, std::string_view selfExtractionDir,
                          FileSystem& fs) {
  if (!plan.staging_path) return fail(Error::InvalidUpdatePlan);
  const std::string expectedStage = preparedStageName(plan.app_bundle_path, plan.hash);
  HM_TRY(requireCanonicalAbsolutePath(*plan.staging_path));
  if (!pathsEqualResolved(*plan.staging_path, expectedStage)) {
    return fail(Error::InvalidUpdatePath);
  }
  const auto appParent = pathParent(plan.app_bundle_path);
  if (!appParent) return fail(Error::InvalidUpdatePath);
  HM_TRY(requireDirectChild(*appParent, *plan.staging_path, ExpectedKind::directory, fs));
  if (!preparedUpdateMatchesPlan(selfExtractionDir, kPreparedUpdateFileName, plan, fs)) {
    return fail(Error::InvalidPreparedUpdate);
  }
  return {};
}

Result<UpdatePlanCheck> checkInstallLayout(const UpdatePlan& plan, std::string_view leaf,
                                           std::string_view selfExtractionDir,
                                           std::string_view payload, const Machine& machine) {
  FileSystem& fs = machine.fs;
  UpdatePlanCheck check;
  {
    HM_TRY_ASSIGN(auto paths, resolveManagedPaths(plan.channel_root, plan.identifier, plan.channel, fs));
    if (!pathsEqualResolved(plan.app_bundle_path, paths.app_dir)) {
      return fail(Error::InvalidUpdatePath);
    }
    auto manifest =
        readUninstallManifest(machine.manifestReading(), paths.uninstall_manifest_path, plan.channel_root);
    if (manifest) {
      if (manifest->identifier != plan.identifier || manifest->channel != plan.channel) {
        return fail(Error::InvalidUpdateIdentity);
      }
      check.display_name = std::move(manifest->name);
      check.from_uninstall_manifest = true;
    } else if (manifest.error() == Error::FileNotFound) {
      HM_TRY_ASSIGN(auto displayName, readInstalledDisplayName(fs, plan.app_bundle_path, plan.identifier, plan.channel));
      check.display_name = std::move(displayName);
      check.from_uninstall_manifest = false;
    } else {
      return fail(manifest.error());
    }
  }
  HM_TRY_ASSIGN(auto installed, readInstalledVersionNames(fs, plan.app_bundle_path, plan.identifier,
                                             plan.channel));
  if (!channelRootNameMatches(leaf, plan.channel, installed.name)) {
    return fail(Error::InvalidUpdatePath);
  }
  check.install_root_name.assign(leaf);

  HM_TRY(requireDirectChild(plan.channel_root, selfExtractionDir, ExpectedKind::directory, fs));
  HM_TRY(requireDirectChild(selfExtractionDir, payload, ExpectedKind::file, fs));

  HM_TRY(requireCanonicalAbsolutePath(plan.app_bundle_path));
  HM_TRY(requireDirectory(plan.app_bundle_path, fs));
  const auto appParent = pathParent(plan.app_bundle_path);
  if (!appParent) return fail(Error::InvalidUpdatePath);
  HM_TRY(requireDirectChild(*appParent, plan.app_bundle_path, ExpectedKind::directory, fs));
  return check;
}

Result<UpdatePlanCheck> validate(std::string_view planPath, const UpdatePlan& plan,
                                 PlanPathTrust& trust, const Machine& machine) {
  FileSystem& fs = machine.fs;
  HM_TRY(checkPlanFields(plan));

  // The channel root: directly inside the identifier folder, with a plain leaf.
  HM_TRY_ASSIGN(auto identifierFolder, resolvePlanIdentifierFolder(plan.identifier, plan.channel));
  HM_TRY(requireCanonicalAbsolutePath(plan.channel_root));
  const auto rootParent = pathParent(plan.channel_root);
  if (!rootParent || !pathsEqualResolved(*rootParent, identifierFolder)) {
    return fail(Error::InvalidUpdatePath);
  }
  const std::string_view leaf = pathLeaf(plan.channel_root);
  if (!isValidNameComponent(leaf)) return fail(Error::InvalidUpdatePath);

  // The plan file itself.
  {
    HM_TRY_ASSIGN(auto planName, buildUpdatePlanFileName(plan.transaction_id));
    if (!isExpectedFile(planPath, planName, joinPath(plan.channel_root, planName))) {
      return fail(Error::InvalidUpdatePath);
    }
    HM_TRY(requireDirectChild(plan.channel_root, planPath, ExpectedKind::file, fs));
    trust.plan_file_trusted = true;
  }

  HM_TRY(checkResultFile(plan, fs));
  trust.result_file_trusted = true;

  // The payload, by schema.
  const std::string selfExtractionDir = joinPath(plan.channel_root, kSelfExtractionFolder);
  HM_TRY_ASSIGN(auto payloadName, planPayloadFileName(plan.schema_version, plan.hash));
  HM_TRY_ASSIGN(auto payload, selectPlanPayloadPath(plan));
  HM_TRY(requireCanonicalAbsolutePath(payload));
  if (!isExpectedFile(payload, payloadName, joinPath(selfExtractionDir, payloadName))) {
    return fail(Error::InvalidUpdatePath);
  }

  if (plan.schema_version == kPreparedStagePlanSchema) {
    HM_TRY(checkPreparedStage(plan, selfExtractionDir, fs));
  }

  return checkInstallLayout(plan, leaf, selfExtractionDir, payload, machine);
}

}  // namespace

Result<UpdatePlanCheck> validateUpdatePlan(const Machine& machine, std::string_view planPath,
                                           const UpdatePlan& plan, PlanPathTrust& trust) {
  try {
    return validate(planPath, plan, trust, machine);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> resolvePlanIdentifierFolder(std::string_view identifier,
                                                std::string_view channel) {
  if (!isExactChannel(channel) || !isValidNameComponent(identifier) ||
      !isValidNameComponent(channel)) {
    return fail(Error::InvalidUpdateIdentity);
  }
  HM_TRY_ASSIGN(auto localAppData, resolveLocalAppData());
  return resolvePathLexically({localAppData, identifier});
}

void freeUpdatePlanCheck(UpdatePlanCheck& check) noexcept { check = UpdatePlanCheck{}; }

}  // namespace hm
