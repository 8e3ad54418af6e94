#pragma once
// The install transaction's seams: the file layer it works through, the integration it
// ends with and the pause between tries of a rename of the swaps. The product uses
// defaultInstallTransactionHooks(); tests put an in-memory file system or a failing step
// in their place.

#include <cstdint>
#include <functional>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/installer/install_transaction.h"
#include "extractor/installer/installer_metadata.h"

namespace hm {

struct InstallTransactionHooks {
  FileSystem* fs = nullptr;
  std::function<Status(std::string_view appPath, const InstallerMetadata& metadata)> integrate;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
};

// The native file system, Windows integration and a real sleep.
InstallTransactionHooks defaultInstallTransactionHooks();

Status runInstallTransactionWith(const ArchiveSource& source, const InstallerMetadata& metadata,
                                 std::string_view selfExtractionPath, std::string_view appPath,
                                 ProgressWindow* window, const InstallTransactionHooks& hooks);

}  // namespace hm
