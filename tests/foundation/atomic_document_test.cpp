// Atomic document replacement: the target is either the old or the new document, and no
// temporary file is left behind.

#include "extractor/foundation/atomic_document.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// The tests replace documents first on the real disk, then in an in-memory file system where a
// chosen operation can be made to fail. The failure tests look at both sides of the promise: the
// target's content, and the names left in its folder. Two tests make the rename and the clean-up
// fail together, so that the temporary file survives and its name can be examined. They then clear
// the failures, add files with nearly matching names, and run the sweep over the mixture.
TEST(AtomicDocumentTest, ReplacesAndCreatesOnDiskLeavingOnlyTheTarget) {
  auto scratch = test::makeScratchDir("atomicdoc");
  test::writeFileBytes(scratch / "doc.json", "old");
  FileSystem& fs = nativeFileSystem();
  std::string folder = test::narrow(scratch.wstring());
  ASSERT_TRUE(replaceDocumentAtomicallyAtPath(fs, folder + "\\doc.json", "{\"new\":true}"));
  ASSERT_TRUE(replaceDocumentAtomicallyAtPath(fs, folder + "\\fresh.json", "fresh"));
  EXPECT_EQ(test::readFileBytes(scratch / "doc.json"), "{\"new\":true}");
  EXPECT_EQ(test::readFileBytes(scratch / "fresh.json"), "fresh");
  // The two targets should be the only entries, so a forgotten temporary file would make the count
  // 3.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 2u);

  // A large document goes through the buffer in several pieces.
  std::string big(300000, 'x');
  // Varying every seventh byte makes a lost or misplaced piece visible: offset 0 gets 'a', 7 gets
  // 'h', and 28 gets 'c' because 28 % 26 is 2. The pattern repeats only after 182 bytes.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(replaceDocumentAtomicallyAtPath(fs, folder + "\\doc.json", big));
  EXPECT_EQ(test::readFileBytes(scratch / "doc.json"), big);
  std::filesystem::remove_all(scratch);
}

// One step of the replacement made to fail, with the error the caller must get back unchanged.
struct FailureCase {
  const char* label;
  test::FsOp op;
  Error error;
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class AtomicDocumentFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AtomicDocumentFailureTest, TargetIsUntouchedAndTheTemporaryIsGone) {
  const FailureCase& c = GetParam();
  test::MemoryFileSystem fs;
  fs.addFile("C:\\root\\doc.json", "old content");
  auto dir = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(dir);
  fs.injectFailure(c.op, c.error);
  auto replaced = replaceDocumentAtomically(fs, *dir, "doc.json", std::string(100000, 'n'));
  ASSERT_FALSE(replaced);
  // The caller sees the error of the step that failed, not one from the clean-up that follows it.
  EXPECT_EQ(replaced.error(), c.error);
  EXPECT_EQ(fs.fileContent("C:\\root\\doc.json"), "old content");
  EXPECT_EQ(fs.namesIn("C:\\root"), std::vector<std::string>{"doc.json"});
  fs.close(*dir);
  // The folder handle is closed just above, so anything still counted would be a temporary file's
  // handle lost on the failing path.
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

// The labels become part of the test names, so they must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    EachStep, AtomicDocumentFailureTest,
    ::testing::Values(FailureCase{"create", test::FsOp::createFile, Error::AccessDenied},
                      FailureCase{"write", test::FsOp::write, Error::NoSpaceLeft},
                      FailureCase{"flush", test::FsOp::flush, Error::Unexpected},
                      FailureCase{"rename", test::FsOp::rename, Error::FileBusy}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AtomicDocumentTest, TakenTemporaryNameIsReplacedByANewOne) {
  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\root");
  auto dir = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(dir);
  // Each injected failure is used up by one call, so two of them make the first two names look
  // taken and let the third attempt through.
  fs.injectFailure(test::FsOp::createFile, Error::PathAlreadyExists);
  fs.injectFailure(test::FsOp::createFile, Error::PathAlreadyExists);
  ASSERT_TRUE(replaceDocumentAtomically(fs, *dir, "doc.json", "new"));
  EXPECT_EQ(fs.callCount(test::FsOp::createFile), 3u);
  EXPECT_EQ(fs.fileContent("C:\\root\\doc.json"), "new");
  EXPECT_EQ(fs.namesIn("C:\\root"), std::vector<std::string>{"doc.json"});
}

TEST(AtomicDocumentTest, TemporaryNameIsSixteenHexDigitsInTheTargetFolderAndSweptByIt) {
  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\root");
  auto dir = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(dir);
  // With the rename and the clean-up both failing, the temporary file stays behind where
  // its name and content can be seen.
  fs.failAlways(test::FsOp::rename, Error::FileBusy);
  fs.failAlways(test::FsOp::remove, Error::FileBusy);
  ASSERT_FALSE(replaceDocumentAtomically(fs, *dir, "doc.json", "new"));
  auto names = fs.namesIn("C:\\root");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 16u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos) << names[0];
  EXPECT_EQ(fs.fileContent("C:\\root\\" + names[0]), "new");

  // What a cut write leaves is what the sweep knows by its name, and all it removes.
  EXPECT_TRUE(isDocumentTemporaryName(names[0]));
  fs.clearFailures();
  // Near misses of the pattern: an ordinary name, sixteen digits in capitals, fifteen digits and
  // seventeen digits.
  for (const char* other : {"doc.json", "ABCDEF0123456789", "0123456789abcde", "0123456789abcdef0"}) {
    fs.addFile(std::string("C:\\root\\") + other, "keep");
  }
  // This name fits the pattern exactly, but it belongs to a folder, and the sweep removes files
  // only.
  fs.addDirectory("C:\\root\\fedcba9876543210");
  removeAbandonedDocumentTemporaries(fs, *dir);
  EXPECT_EQ(fs.namesIn("C:\\root"), (std::vector<std::string>{"0123456789abcde", "0123456789abcdef0",
                                                                "ABCDEF0123456789", "doc.json",
                                                                "fedcba9876543210"}));
  fs.close(*dir);
}

// In a folder others write into too, the temporary file carries the document's name, and
// the sweep takes only those of the documents it is given.
TEST(AtomicDocumentTest, ATemporaryNamedAfterItsDocumentIsSweptByThatName) {
  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\root");
  auto dir = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(dir);
  fs.failAlways(test::FsOp::rename, Error::FileBusy);
  fs.failAlways(test::FsOp::remove, Error::FileBusy);
  ASSERT_FALSE(replaceDocumentAtomically(fs, *dir, "doc.json", "new", TemporaryName::afterDocument));
  auto names = fs.namesIn("C:\\root");
  ASSERT_EQ(names.size(), 1u);
  // The prefix "doc.json." has 9 characters, so the whole name must have 25.
  ASSERT_EQ(names[0].size(), std::string("doc.json.").size() + 16);
  EXPECT_TRUE(names[0].starts_with("doc.json.")) << names[0];
  const auto isDoc = [](std::string_view document) { return document == "doc.json"; };
  EXPECT_TRUE(isTemporaryOfDocument(names[0], isDoc));
  // The rule for bare sixteen-digit names must not match this form, or a sweep for one kind would
  // take files of the other.
  EXPECT_FALSE(isDocumentTemporaryName(names[0]));
  fs.clearFailures();
  // Each name but the document's own breaks one part of the rule: no document in front, another
  // document, capital digits, fifteen digits, and no dot before the digits.
  for (const char* other : {"doc.json", "0123456789abcdef", "other.json.0123456789abcdef", "doc.json.0123456789ABCDEF",
                            "doc.json.0123456789abcde", "doc.json0123456789abcdef"}) {
    fs.addFile(std::string("C:\\root\\") + other, "keep");
  }
  fs.addDirectory("C:\\root\\doc.json.fedcba9876543210");
  removeAbandonedDocumentTemporaries(fs, *dir, isDoc);
  // The expected order ignores letter case: the name ending in "abcde" comes before the one ending
  // in "ABCDEF" because it is shorter, whereas plain byte order would put the capitals first.
  EXPECT_EQ(fs.namesIn("C:\\root"),
            (std::vector<std::string>{"0123456789abcdef", "doc.json", "doc.json.0123456789abcde",
                                      "doc.json.0123456789ABCDEF", "doc.json.fedcba9876543210",
                                      "doc.json0123456789abcdef", "other.json.0123456789abcdef"}));
  fs.close(*dir);
}

TEST(AtomicDocumentTest, AFolderAtTheTargetStaysAFolder) {
  test::MemoryFileSystem fs;
  // Adding the inner file also creates doc.json as a folder, which is what the replacement then
  // finds at its target.
  fs.addFile("C:\\root\\doc.json\\inner", "keep");
  auto dir = fs.openDirectory({}, "C:\\root");
  ASSERT_TRUE(dir);
  ASSERT_FALSE(replaceDocumentAtomically(fs, *dir, "doc.json", "new"));
  EXPECT_EQ(fs.kindOf("C:\\root\\doc.json"), FileKind::directory);
  EXPECT_EQ(fs.namesIn("C:\\root"), std::vector<std::string>{"doc.json"});
}

}  // namespace
}  // namespace hm
