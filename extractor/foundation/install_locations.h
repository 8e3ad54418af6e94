#pragma once
// Where the user's local application-data folder and temporary folder are, read from the
// environment map. The values are taken unchanged (never resolved); only the fallbacks
// are joined.
//
// The overloads without an `Environment` read the process environment map
// (`processEnvironment()`); those with one read the map passed in.

#include <string>
#include <string_view>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"

namespace hm {

// LOCALAPPDATA unchanged; when unset, USERPROFILE joined with "AppData" and "Local".
// Both unset: `EnvironmentVariableNotFound`. An empty LOCALAPPDATA counts as set.
Result<std::string> resolveLocalAppData();
Result<std::string> resolveLocalAppData(const Environment& environment);

// TEMP unchanged, else TMP unchanged, else `resolveLocalAppData` joined with "Temp".
Result<std::string> resolveTempDir();
Result<std::string> resolveTempDir(const Environment& environment);

// The lexical resolution of LOCALAPPDATA and `identifier`, else of USERPROFILE, "AppData",
// "Local" and `identifier`. Both unset: `MissingUpdateHome`.
Result<std::string> resolveIdentifierFolder(const Environment& environment,
                                            std::string_view identifier);

}  // namespace hm
