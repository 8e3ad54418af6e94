#pragma once
// The two identities that let a progress window open when no package metadata is known:
// the installer UI preview's, and the one of program entry's early error pages. Their
// channels exist only here and nothing validates them.

#include <string_view>

namespace hm {

struct BuiltinIdentity {
  std::string_view identifier;
  std::string_view name;
  std::string_view channel;
  bool showProgress;
};

inline constexpr BuiltinIdentity kPreviewIdentity{"dev.hollowmere.installer-preview", "Example App", "preview", true};
inline constexpr BuiltinIdentity kFallbackIdentity{"dev.hollowmere.installer-error", "Application", "error", true};

}  // namespace hm
