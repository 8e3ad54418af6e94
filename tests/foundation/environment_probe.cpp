// Prints what the process environment map and the location look-ups see, one line each,
// for the end-to-end environment tests: "<name>=<value>" or "<name> unset" for every
// argument, then "local=...", "temp=..." (or the error name).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "extractor/foundation/environment.h"
#include "extractor/foundation/error.h"
#include "extractor/foundation/install_locations.h"
#include "extractor/foundation/wide_text.h"

namespace {

void printLine(const std::string& line) { std::fwrite((line + "\n").data(), 1, line.size() + 1, stdout); }

void printResult(const char* label, const hm::Result<std::string>& value) {
  printLine(std::string(label) + "=" + (value ? *value : "error:" + std::string(hm::errorName(value.error()))));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const hm::Environment& environment = hm::processEnvironment();
  for (int i = 1; i < argc; ++i) {
    const std::string name = hm::fromWide(argv[i]);
    const auto value = environment.find(name);
    printLine(value ? name + "=" + std::string(*value) : name + " unset");
  }
  printResult("local", hm::resolveLocalAppData());
  printResult("temp", hm::resolveTempDir());
  std::fflush(stdout);
  return 0;
}
