// retained-tar-tool: unpacks a retained update tar into a stage folder, for tests.
//   retained-tar-tool TAR STAGE
// Prints "ok" on success; a failure prints "error: " and the error name on standard output
// and exits with status 1. The extractor's own diagnostics go to standard error.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "extractor/foundation/error.h"
#include "extractor/foundation/wide_text.h"
#include "extractor/updates/application/retained_tar_extraction.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) {
    std::fputs("usage: retained-tar-tool TAR STAGE\n", stdout);
    return 2;
  }
  const std::string tar = hm::fromWide(argv[1]);
  const std::string stage = hm::fromWide(argv[2]);
  auto done = hm::extractRetainedTar(tar, stage, hm::nativeFileSystem());
  if (!done) {
    std::printf("error: %s\n", std::string(hm::errorName(done.error())).c_str());
    return 1;
  }
  std::fputs("ok\n", stdout);
  return 0;
}
