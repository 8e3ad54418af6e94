// Reading the environment block of the running process.
#include <windows.h>

#include "extractor/foundation/environment.h"

namespace hm {

Result<Environment> Environment::fromCurrentProcess() {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return fail(Error::OutOfMemory);
  auto environment = fromBlock(block);
  FreeEnvironmentStringsW(block);
  return environment;
}

}  // namespace hm
