// The tar reader, recording a recipe and unpacking into the in-memory file system. Every
// archive it accepts must rebuild byte for byte from the unpacked tree and pass the staged
// tree check; nothing may appear outside the stage, and no handle may be left open.

#include <string>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/byte_stream.h"
#include "extractor/archive/tar_extractor.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive = hm::fuzz::asText(data, size);

  // Recording alone must agree with recording while unpacking.
  hm::MemoryReader recordOnly(archive);
  auto recorded = hm::extractArchiveRecordingRecipe(recordOnly, std::nullopt, nullptr);

  hm::test::MemoryFileSystem fs;
  fs.addDirectory("C:\\stage");
  fs.addFile("C:\\outside.txt", "keep");
  auto stage = fs.openDirectory(hm::FileHandle{}, "C:\\stage");
  HM_FUZZ_CHECK(stage.has_value());

  hm::MemoryReader reader(archive);
  hm::ExtractionTarget target;
  target.fs = &fs;
  target.destination = *stage;
  auto parsed = hm::extractArchiveRecordingRecipe(reader, std::nullopt, &target);
  target.root.reset();

  HM_FUZZ_CHECK((fs.namesIn("C:\\") == std::vector<std::string>{"outside.txt", "stage"}));
  HM_FUZZ_CHECK(fs.fileContent("C:\\outside.txt") == std::optional<std::string>("keep"));
  HM_FUZZ_CHECK(fs.openHandleCount() == 1);

  if (parsed) {
    HM_FUZZ_CHECK(recorded.has_value());
    const hm::Recipe& recipe = parsed->recipe;
    auto root = fs.openDirectory(*stage, recipe.root);
    HM_FUZZ_CHECK(root.has_value());
    std::string rebuilt;
    hm::StringWriter writer(rebuilt);
    auto done = hm::rebuildArchive(fs, recipe, *root, writer);
    HM_FUZZ_CHECK(done.has_value());
    // The recipe covers the archive up to its end-of-archive blocks; what follows them is
    // zero blocks read to the end.
    HM_FUZZ_CHECK(rebuilt.size() == recipe.archive_size);
    HM_FUZZ_CHECK(archive.substr(0, rebuilt.size()) == rebuilt);
    HM_FUZZ_CHECK(archive.find_first_not_of('\0', rebuilt.size()) == std::string_view::npos);
    HM_FUZZ_CHECK(hm::verifyStagedTree(fs, recipe, *root).has_value());
    fs.close(*root);
  }
  fs.close(*stage);
  HM_FUZZ_CHECK(fs.openHandleCount() == 0);
  return 0;
}
