#pragma once
// The last phase of Windows integration: the desktop and Start menu shortcuts, then the
// entry in the list of installed programs. A failure takes back the shortcuts this run
// made. It reaches the file system and the shell through the machine record, so that its
// failure paths can be tested against the in-memory file system.

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"
#include "extractor/integration/shell/machine.h"
#include "extractor/integration/manifest/uninstall_manifest.h"

namespace hm {

// Writes both shortcuts to `launcher` (working in the application's "bin" folder) and
// registers the uninstall entry. On a failure the two shortcut files are deleted (a folder
// in their place is left alone) and the failure is the result.
Status announceInstall(const Machine& machine, const UninstallManifest& manifest, const std::string& app,
                       std::string_view uninstallExePath, const std::string& launcher);

}  // namespace hm
