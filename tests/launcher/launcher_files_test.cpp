/*
 * Checks readWholeFile and isRegularFile on real files in a scratch folder. Reading yields the
 * whole content or a specific error, and an empty file is a valid result. A folder is reported as
 * such and is not a regular file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_files.h"
#include "tests/support/test_support.h"

namespace {

using namespace hm::launcher;
namespace fs = std::filesystem;

TEST(LauncherFiles, ReadsWholeDocumentsBelowTheirLimit) {
  const fs::path dir = hm::test::makeScratchDir("launcher-files");
  const auto path = [&](const char* leaf) { return hm::test::narrow((dir / leaf).wstring()); };
  hm::test::writeFileBytes(dir / "under.json", std::string(10239, 'a'));
  hm::test::writeFileBytes(dir / "at.json", std::string(10240, 'a'));
  hm::test::writeFileBytes(dir / "empty.json", "");
  fs::create_directory(dir / "folder");

  EXPECT_EQ(readWholeFile(path("under.json"), 10240).value().size(), 10239u);
  EXPECT_EQ(readWholeFile(path("empty.json"), 10240).value(), "");
  // The limit is exclusive: with 10240 given, a file of 10239 bytes is read and one of 10240 is
  // refused.
  EXPECT_EQ(readWholeFile(path("at.json"), 10240).error(), LauncherError::StreamTooLong);
  EXPECT_EQ(readWholeFile(path("absent.json"), 10240).error(), LauncherError::FileNotFound);
  // A missing parent folder gives the same error as a missing file, though Windows has separate
  // codes for them.
  EXPECT_EQ(readWholeFile(path("absent\\x.json"), 10240).error(), LauncherError::FileNotFound);
  EXPECT_EQ(readWholeFile(path("folder"), 10240).error(), LauncherError::IsDir);
  // The launcher folder is used with ".." kept in the path.
  EXPECT_TRUE(readWholeFile(path("folder\\..\\under.json"), 10240));

  EXPECT_TRUE(isRegularFile(path("empty.json")));
  EXPECT_FALSE(isRegularFile(path("folder")));
  EXPECT_FALSE(isRegularFile(path("absent.json")));
}

}  // namespace
