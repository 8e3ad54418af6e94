#pragma once
// Who an application bundle is: the identity an installer package, a bootstrap request
// or an update plan carries, and what Windows integration takes as its request. Field
// names follow the JSON keys "identifier", "name", "channel", "hash" and
// "install_root_name". No rule is applied here.

#include <optional>
#include <string>

namespace hm {

struct BundleIdentity {
  std::string identifier;  // one valid name component
  std::string name;        // window title, shortcut and registry names
  std::string channel;     // "stable", "canary" or "dev"
  std::optional<std::string> hash;  // names the recipe file; null when absent
  // Read only from the adjacent metadata file or the install root's leaf; never used to
  // compute the install root.
  std::optional<std::string> install_root_name;
};

}  // namespace hm
