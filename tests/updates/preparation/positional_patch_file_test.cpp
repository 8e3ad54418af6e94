/*
 * Reads a patch through an open file of the file system layer instead of straight from memory, and
 * follows it from the header to the finished archive.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "extractor/updates/preparation/positional_patch_file.h"
#include "tests/support/memory_file_system.h"
#include "tests/updates/patch_writer.h"

namespace hm {
namespace {

TEST(PositionalPatchFile, ReadAPatchThroughTheFileLayer) {
  test::MemoryFileSystem fs;
  std::string source = "old bytes of the archive";
  std::string target = "new bytes of the archive, longer";
  fs.addFile("C:\\p\\step.partial", test::diffPatch(source, target));
  // The test opens this handle and closes it itself at the end, after the last read, because the
  // sections fetch their bytes through it.
  auto file = fs.openFile({}, "C:\\p\\step.partial");
  ASSERT_TRUE(file);
  auto patch = FileSystemPositionalFile::open(fs, *file);
  ASSERT_TRUE(patch);
  auto header = readPatchHeader(*patch);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->newSize, target.size());
  PatchSectionDecoder control, diff, extra;
  // 32 is the header size. The offsets follow the same layout applyPatch builds with
  // kPatchHeaderBytes, so both have to agree.
  ASSERT_TRUE(openPatchSection(*patch, control, 32, header->controlLength));
  ASSERT_TRUE(openPatchSection(*patch, diff, 32 + header->controlLength, header->diffLength));
  ASSERT_TRUE(openPatchSection(*patch, extra, 32 + header->controlLength + header->diffLength, header->extraLength));
  PatchedArchiveReader reader(control, diff, extra,
                              std::span(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()),
                              header->newSize);
  std::vector<std::uint8_t> out(100);
  std::string produced;
  // The loop needs the final read of zero bytes before finished() can be asked.
  for (;;) {
    auto got = reader.read(std::as_writable_bytes(std::span(out)));
    ASSERT_TRUE(got);
    if (*got == 0) break;
    produced.append(reinterpret_cast<const char*>(out.data()), *got);
  }
  EXPECT_EQ(produced, target);
  EXPECT_TRUE(reader.finished());
  fs.close(*file);
}

}  // namespace
}  // namespace hm
