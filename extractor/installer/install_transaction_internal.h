#pragma once
// The install transaction with the integration it ends with passed in: the product's
// `runInstallTransaction` passes Windows integration; tests pass a machine record over
// the in-memory file system and a counting or failing step.

#include <functional>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/installer/install_transaction.h"
#include "extractor/installer/installer_metadata.h"

namespace hm {

// The last step, run once the new version is in place.
using InstallIntegration = std::function<Status(std::string_view appPath, const InstallerMetadata& metadata)>;

Status runInstallTransactionWith(const Machine& machine, const ArchiveSource& source,
                                 const InstallerMetadata& metadata,
                                 std::string_view selfExtractionPath, std::string_view appPath,
                                 ProgressWindow* window, const InstallIntegration& integrate);

}  // namespace hm
