#pragma once
// Running the extractor against the in-memory file system, for the archive tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/archive/tar_extractor.h"
#include "tests/support/memory_file_system.h"

namespace hm::test {

// "ok" or the error's name, so that an unexpected success fails a comparison cleanly.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : std::string(errorName(result.error()));
}

// A memory file system with an empty stage folder C:\stage and a sentinel file beside it.
struct MemoryStage {
  MemoryFileSystem fs;
  FileHandle stage{};

  MemoryStage() {
    fs.addDirectory("C:\\stage");
    fs.addFile("C:\\outside.txt", "keep");
    stage = fs.openDirectory(FileHandle{}, "C:\\stage").value();
  }
  ~MemoryStage() { fs.close(stage); }

  // Extracts `tar` into the stage; the top-level folder handle is closed again.
  Result<ParsedRecipe> extract(std::string_view tar,
                               std::optional<std::uint64_t> expected = std::nullopt) {
    MemoryReader reader(tar);
    ExtractionTarget target;
    target.fs = &fs;
    target.destination = stage;
    return extractArchiveRecordingRecipe(reader, expected, &target);
  }

  // Nothing but the stage (and the sentinel) exists outside the stage, and no handle
  // other than the stage's own is left open.
  void expectNothingOutside(const char* what) {
    EXPECT_EQ(fs.namesIn("C:\\"), (std::vector<std::string>{"outside.txt", "stage"})) << what;
    EXPECT_EQ(fs.fileContent("C:\\outside.txt"), std::optional<std::string>("keep")) << what;
    EXPECT_EQ(fs.openHandleCount(), 1u) << what;
  }

  // The archive rebuilt from the extracted tree at C:\stage\<root>.
  Result<std::string> rebuild(const Recipe& recipe, std::string_view rootName) {
    auto root = fs.openDirectory(stage, rootName);
    if (!root) return std::unexpected(root.error());
    std::string out;
    StringWriter writer(out);
    auto done = rebuildArchive(fs, recipe, *root, writer);
    fs.close(*root);
    if (!done) return std::unexpected(done.error());
    return out;
  }
};

}  // namespace hm::test
