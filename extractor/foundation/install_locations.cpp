#include "extractor/foundation/install_locations.h"

#include <new>

#include "extractor/foundation/path_rules.h"

namespace hm {

Result<std::string> resolveLocalAppData(const Environment& environment) {
  try {
    if (auto value = environment.find("LOCALAPPDATA")) return std::string(*value);
    auto profile = environment.find("USERPROFILE");
    if (!profile) return fail(Error::EnvironmentVariableNotFound);
    return joinPath({*profile, "AppData", "Local"});
  } catch (const std::bad_alloc&) {
    // Building the string can throw, so running out of memory is turned into an error value here.
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> resolveLocalAppData() { return resolveLocalAppData(processEnvironment()); }

Result<std::string> resolveTempDir(const Environment& environment) {
  try {
    if (auto value = environment.find("TEMP")) return std::string(*value);
    if (auto value = environment.find("TMP")) return std::string(*value);
    HM_TRY_ASSIGN(auto localAppData, resolveLocalAppData(environment));
    return joinPath(localAppData, "Temp");
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> resolveTempDir() { return resolveTempDir(processEnvironment()); }

Result<std::string> resolveIdentifierFolder(const Environment& environment,
                                            std::string_view identifier) {
  // Reads the variables itself instead of calling resolveLocalAppData, because its result is
  // resolved lexically and its error differs.
  if (auto value = environment.find("LOCALAPPDATA")) {
    return resolvePathLexically({*value, identifier});
  }
  if (auto profile = environment.find("USERPROFILE")) {
    return resolvePathLexically({*profile, "AppData", "Local", identifier});
  }
  return fail(Error::MissingUpdateHome);
}

}  // namespace hm
