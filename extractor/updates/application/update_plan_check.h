#pragma once
// Validation of an update plan against the managed install layout, before update
// application touches anything on disk. Besides the verdict it proves, step by step,
// whether the plan file and the result file lie where they must (`PlanPathTrust`), so that
// a caller whose plan was refused still knows whether it may delete the plan and write a
// result. Only reads.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/updates/application/update_plan.h"

namespace hm {

// Both false before validation. Each is set as soon as it is proved and never cleared, so
// it keeps its value when a later check fails.
struct PlanPathTrust {
  // The plan path is ".hollowmere-update-<id>.json", a regular file directly in the channel
  // root: the caller may delete it.
  bool plan_file_trusted = false;
  // `result_path` is ".hollowmere-update-<id>.result.json" directly in the channel root and
  // is absent or a regular file there: the caller may write it.
  bool result_file_trusted = false;
};

// What a successful validation hands to execution and to the result.
struct UpdatePlanCheck {
  // The uninstall manifest's `name` when the install root has a manifest, otherwise the
  // installed bundle's displayName (or its name when it has none).
  std::string display_name;
  // The channel root's leaf name as written in the plan.
  std::string install_root_name;
  // True when `display_name` came from the uninstall manifest.
  bool from_uninstall_manifest = false;
};

// Checks every field of `plan` (read from `planPath`) and proves the plan, result, payload,
// stage and install locations, in this order:
// - field rules (schema 1 or 2, transaction id, channel, platform "win", arch "x64",
//   version 1-256 bytes without control bytes, hash 1-13 bytes of 0-9/a-z, parent_pid not
//   0): `InvalidUpdatePlan`;
// - channel root: directly in "<local application data>\<identifier>" with a valid leaf;
// - plan file: the expected name (exact) at the expected path, a regular file directly in
//   the channel root -> `plan_file_trusted`;
// - result file: the expected name (exact) at the expected path, absent or a regular file
//   directly in the channel root -> `result_file_trusted`;
// - payload: by schema, "<channel root>\self-extraction\<hash>.tar" or "...\<hash>.recipe.json";
// - schema 2: `staging_path` is "<app_bundle_path>.prepared-<hash>", a folder beside "app",
//   and the prepared-update document still describes this plan (`InvalidPreparedUpdate`);
// - install layout: the managed paths of the root, `app_bundle_path` the managed "app",
//   the uninstall manifest's identity (`InvalidUpdateIdentity`), the installed version
//   metadata, the leaf rule `channelRootNameMatches`, and the self-extraction folder,
//   payload and app folder proved as genuine direct children.
// Path rule failures are `InvalidUpdatePath`; errors of the operations used pass through.
// `trust` is filled on success and on failure.
Result<UpdatePlanCheck> validateUpdatePlan(const Machine& machine, std::string_view planPath,
                                           const UpdatePlan& plan, PlanPathTrust& trust);

// "<local application data>\<identifier>" resolved lexically. The channel must be exactly
// "stable", "canary" or "dev" and identifier and channel valid name components, else
// `InvalidUpdateIdentity`; the local application-data look-up's error passes through.
Result<std::string> resolvePlanIdentifierFolder(std::string_view identifier,
                                                std::string_view channel);

// Releases the check's texts.
void freeUpdatePlanCheck(UpdatePlanCheck& check) noexcept;

}  // namespace hm
