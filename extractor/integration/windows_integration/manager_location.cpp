#include "extractor/integration/windows_integration/manager_location.h"

#include "extractor/foundation/path_rules.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

Result<ManagerLocation> resolveManagerInstallRoot(std::string_view ownPath, bool allowBundledCopy,
                                                  FileSystem& fs) {
  auto stat = fs.statAt(FileHandle{}, ownPath);
  if (!stat || stat->kind != FileKind::file) return fail(Error::InvalidUninstallLocation);

  auto parent = pathParent(ownPath);
  if (!parent) return fail(Error::InvalidUninstallLocation);
  std::string_view base = pathLeaf(ownPath);
  if (equalsIgnoringAsciiCase(base, "uninstall.exe")) {
    return ManagerLocation{std::string(*parent), false};
  }
  if (allowBundledCopy && equalsIgnoringAsciiCase(base, "uninstall") &&
      equalsIgnoringAsciiCase(pathLeaf(*parent), "Resources")) {
    auto app = pathParent(*parent);
    if (app && equalsIgnoringAsciiCase(pathLeaf(*app), "app")) {
      if (auto root = pathParent(*app)) return ManagerLocation{std::string(*root), true};
    }
  }
  return fail(Error::InvalidUninstallLocation);
}

}  // namespace hm
