/*
 * Runs update-tool.exe as a separate process and judges it by exit code, error text and the files
 * it leaves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"
#include "tests/updates/patch_writer.h"

namespace hm {
namespace {

using test::randomBytes;

TEST(PatchTool, WritesTheNewArchiveOrNamesTheFault) {
  auto dir = test::makeScratchDir("patch-tool");
  std::string source = randomBytes(300000, 8);
  // The target is 310000 bytes long and takes a later part of the source first and its beginning
  // last, with new bytes between them.
  std::string target = source.substr(1000, 150000) + randomBytes(90000, 9) + source.substr(0, 70000);
  test::writeFileBytes(dir / "source.tar", source);
  test::writeFileBytes(dir / "good.patch", test::diffPatch(source, target));
  // Eight bytes hold the magic but not a whole header.
  test::writeFileBytes(dir / "bad.patch", "TRDIFF10");
  auto tool = test::binDir() / "update-tool.exe";

  auto good = test::runProgram(tool, {L"apply-patch", (dir / "source.tar").wstring(), (dir / "good.patch").wstring(),
                                      (dir / "new.tar").wstring()});
  EXPECT_EQ(good.exitCode, 0u) << good.err;
  EXPECT_EQ(test::readFileBytes(dir / "new.tar"), target);

  auto bad = test::runProgram(tool, {L"apply-patch", (dir / "source.tar").wstring(), (dir / "bad.patch").wstring(),
                                     (dir / "bad.tar").wstring()});
  EXPECT_EQ(bad.exitCode, 1u);
  EXPECT_EQ(bad.err, "error: CorruptPatch\n");
  // A failed run must not leave an output file that could be taken for a finished archive.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tar"));
}

}  // namespace
}  // namespace hm
