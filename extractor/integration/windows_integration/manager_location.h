#pragma once
// Which copy of the uninstall manager is running, and for which install root: the
// installed "<root>\uninstall.exe", or the bundle's own "<root>\app\Resources\uninstall".

#include <string>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

struct ManagerLocation {
  std::string installRoot;
  bool isBundledCopy = false;  // running as "<root>\app\Resources\uninstall"
};

// `ownPath` must be a regular file (examined without following links). Its base name
// "uninstall.exe" (ASCII case ignored) makes its parent the root; with `allowBundledCopy`,
// "uninstall" below "Resources" below "app" (each ignoring ASCII case) makes the parent
// of that "app" the root. Only lexical parents are taken. Anything else:
// `InvalidUninstallLocation`.
Result<ManagerLocation> resolveManagerInstallRoot(std::string_view ownPath, bool allowBundledCopy,
                                                  FileSystem& fs);

}  // namespace hm
