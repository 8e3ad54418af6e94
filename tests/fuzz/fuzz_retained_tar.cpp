// The retained-tar reader of update application, through its public entry over the
// in-memory file system: any tar gives success or an error name, nothing appears outside
// the stage, and no handle is left open.

#include <string>

#include "extractor/updates/application/retained_tar_extraction.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hm::test::MemoryFileSystem fs;
  fs.addDirectory("C:\\u");
  fs.addDirectory("C:\\u\\stage");
  fs.addFile("C:\\u\\retained.tar", hm::fuzz::asText(data, size));
  auto status = hm::extractRetainedTar("C:\\u\\retained.tar", "C:\\u\\stage", fs);
  (void)status;
  HM_FUZZ_CHECK((fs.namesIn("C:\\") == std::vector<std::string>{"u"}));
  HM_FUZZ_CHECK((fs.namesIn("C:\\u") == std::vector<std::string>{"retained.tar", "stage"}));
  HM_FUZZ_CHECK(fs.fileContent("C:\\u\\retained.tar") == std::optional<std::string>(hm::fuzz::asText(data, size)));
  HM_FUZZ_CHECK(fs.openHandleCount() == 0);
  return 0;
}
