// Creating the temporary folder's path before the uninstall manager copies itself there.
#include <gtest/gtest.h>

#include "extractor/integration/windows_integration/uninstall_file_steps.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

using test::MemoryFileSystem;

// Checks that createFolderPath makes several missing levels in one call, accepts a path that ends
// in a directory link, and fails where a regular file or a relative path gives it nothing to build
// on.
TEST(CreateFolderPath, MakesWhatIsMissingAndTakesALinkForTheFolderItStandsFor) {
  MemoryFileSystem fs;
  fs.addDirectory("C:\\Users\\u");
  fs.addDirectory("D:\\Temp");
  fs.addSymlink("C:\\Users\\u\\MovedTemp", "D:\\Temp", true, true);
  fs.addSymlink("C:\\Users\\u\\LinkedTemp", "D:\\Temp", true);
  fs.addFile("C:\\Users\\u\\file", "x");

  ASSERT_TRUE(createFolderPath("C:\\Users\\u\\AppData\\Local\\Temp", fs));
  EXPECT_EQ(fs.kindOf("C:\\Users\\u\\AppData\\Local\\Temp"), FileKind::directory);
  for (const char* linked : {"C:\\Users\\u\\MovedTemp", "C:\\Users\\u\\LinkedTemp"}) {
    Status made = createFolderPath(linked, fs);
    // The message operands are evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(made) << linked << ": " << errorName(made.error());
  }

  // The file sits in the middle of the path, so the failure comes from a parent and not from the
  // last component.
  Status blocked = createFolderPath("C:\\Users\\u\\file\\Temp", fs);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), Error::NotDir);
  EXPECT_FALSE(createFolderPath("Temp", fs));
}

}  // namespace
}  // namespace hm
