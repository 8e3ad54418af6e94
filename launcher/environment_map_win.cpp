// The launcher's environment map as the running process has it.

#include "launcher/environment_map.h"

#include <windows.h>

namespace hm::launcher {

EnvironmentMap EnvironmentMap::fromProcess() {
  LPWCH block = GetEnvironmentStringsW();
  EnvironmentMap map;
  try {
    map = fromBlock(block);
  } catch (...) {
    if (block) FreeEnvironmentStringsW(block);
    throw;
  }
  if (block) FreeEnvironmentStringsW(block);
  return map;
}

}  // namespace hm::launcher
