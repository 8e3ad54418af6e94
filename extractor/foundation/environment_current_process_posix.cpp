// The running process's environment from the C library's table, for the native sanitizer
// and fuzzing build: laid out as the Windows block the portable reader takes.

#include <unistd.h>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/wide_text.h"

namespace hm {

Result<Environment> Environment::fromCurrentProcess() {
  std::wstring block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    auto wide = toWide(*entry);
    if (!wide) continue;  // not UTF-8: no Windows process could carry it either
    block += *wide;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return fromBlock(block.c_str());
}

}  // namespace hm
