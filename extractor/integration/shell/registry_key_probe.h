#pragma once
// Whether a key of the current user's registry is gone, asked of the registry itself:
// reg.exe's "query" exits 1 alike for a missing key, a key it may not read and a stopped
// run, so its status cannot prove that an entry is gone.

#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// True only when opening `subKey` below HKEY_CURRENT_USER (64-bit view) for reading
// answers that it does not exist; false when it opens or fails in any other way (access
// denied by its permissions or by policy, for one).
bool currentUserKeyProvenAbsent(std::string_view subKey) noexcept;

}  // namespace hm
