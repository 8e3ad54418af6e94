// Rooted access below a folder handle, the capped read of a regular file, the small Win32
// file helpers, SHA-256 and random bytes.

#include <gtest/gtest.h>

#include <filesystem>

#include "extractor/foundation/capped_file_read.h"
#include "extractor/foundation/file_copy.h"
#include "extractor/foundation/rooted_access.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// The tests cover path walks below an open folder handle, capped and exact reads, and file copies
// that replace their destination. The fixture opens one real bundle folder, and its tests share
// that handle, which the helpers may use but must leave open. Cases that need links, injected
// errors or handle counts run on the in-memory file system instead. A wrapper around that file
// system understates file sizes, which separates the size check made before reading from the one
// made while reading. The copy tests end with the temporary names a copy uses, where the formatter
// and the recogniser must agree.
class RootedAccessTest : public ::testing::Test {
 protected:
  // The assertion at the end is fatal, so a test body does not run when the root could not be
  // opened.
  void SetUp() override {
    scratch_ = test::makeScratchDir("rooted");
    std::filesystem::create_directories(scratch_ / "bundle" / "Resources");
    test::writeFileBytes(scratch_ / "bundle" / "Resources" / "version.json", "{}");
    test::writeFileBytes(scratch_ / "bundle" / "top.txt", "top");
    auto root = fs_.openDirectory({}, test::narrow((scratch_ / "bundle").wstring()));
    ASSERT_TRUE(root);
    root_ = *root;
  }
  // The handle is closed before the folder is deleted, because an open handle can keep Windows
  // from removing it. The error code overload keeps a failed deletion from throwing.
  void TearDown() override {
    fs_.close(root_);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  FileSystem& fs_ = nativeFileSystem();
  std::filesystem::path scratch_;
  // Owned by the fixture: opened in SetUp and closed in TearDown, so a helper that closed it would
  // break the later calls of the same test.
  FileHandle root_{};
};

TEST_F(RootedAccessTest, NeverConsumesTheCallersHandle) {
  {
    // A path without a folder part has the root itself as its parent. The result closes its handle
    // at the end of this scope, so it must be a separate handle and not root_.
    auto self = openArchiveParentDir(fs_, root_, "top.txt", false);
    ASSERT_TRUE(self) << errorName(self.error());
    EXPECT_NE(self->get(), root_);
    EXPECT_EQ(*readArchiveDocument(fs_, self->get(), "top.txt", 100), "top");
  }
  // Every operation, on success and on failure, leaves the root usable.
  EXPECT_EQ(*readArchiveDocument(fs_, root_, "Resources/version.json", 100), "{}");
  EXPECT_EQ(readArchiveDocument(fs_, root_, "Resources/missing.json", 100).error(),
            Error::FileNotFound);
  EXPECT_EQ(openArchiveFile(fs_, root_, "Resources").error(), Error::NotRegularFile);
  // The path leads back to a file that exists inside the bundle, yet it is refused because of its
  // ".." part, wherever it would end up.
  EXPECT_EQ(openArchiveFile(fs_, root_, "../bundle/top.txt").error(), Error::InvalidArchivePath);
  // The cap equals the file's 3 bytes. Coming after the failures above, this read also shows that
  // root_ still works.
  EXPECT_EQ(*readArchiveDocument(fs_, root_, "top.txt", 3), "top");
}

TEST_F(RootedAccessTest, CreateWalkReusesFoldersAndStopsAtAFile) {
  // Resources is already there and is reused, while "new" and "deeper" are made. The last part of
  // the path is only a name for the caller to use and is not created.
  auto made = openArchiveParentDir(fs_, root_, "Resources/new/deeper/file.bin", true);
  ASSERT_TRUE(made) << errorName(made.error());
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "bundle" / "Resources" / "new" / "deeper"));
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "bundle" / "Resources" / "new" / "deeper" / "file.bin"));
  auto throughFile = openArchiveParentDir(fs_, root_, "top.txt/x/y", true);
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error(), Error::NotDir);
  // Without the create flag a missing folder is an error and nothing is made.
  EXPECT_EQ(openArchiveParentDir(fs_, root_, "nothere/x", false).error(), Error::FileNotFound);
}

TEST_F(RootedAccessTest, CapIsInclusiveAndCheckedBeforeReading) {
  std::string doc(5000, 'd');  // more than one 4096-byte read
  test::writeFileBytes(scratch_ / "bundle" / "doc", doc);
  EXPECT_EQ(*readArchiveDocument(fs_, root_, "doc", 5000), doc);
  // One byte under the file's size is enough to refuse it. This error belongs to the size known
  // before reading; a file that turns out longer during the read gives StreamTooLong instead.
  auto over = readArchiveDocument(fs_, root_, "doc", 4999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::UpdateDocumentTooLarge);
}

// Reports a smaller size than the file has, as if it grew after the stat.
class ShrinkingStat final : public FileSystem {
 public:
  // Only a reference is kept, so the inner file system must outlive this wrapper.
  explicit ShrinkingStat(test::MemoryFileSystem& inner) : inner_(inner) {}
  Result<FileHandle> openDirectory(FileHandle d, std::string_view n, const OpenDirOptions& o) override { return inner_.openDirectory(d, n, o); }
  Status makeDirectory(FileHandle d, std::string_view n) override { return inner_.makeDirectory(d, n); }
  Result<FileHandle> openFile(FileHandle d, std::string_view n, const OpenFileOptions& o) override { return inner_.openFile(d, n, o); }
  Result<FileHandle> createFile(FileHandle d, std::string_view n, const CreateFileOptions& o) override { return inner_.createFile(d, n, o); }
  void close(FileHandle h) noexcept override { inner_.close(h); }
  // Only this call falsifies the size. An error from the inner call passes through unchanged, and
  // the other operations, statAt included, are forwarded as they are.
  Result<FileStat> stat(FileHandle h) override {
    auto st = inner_.stat(h);
    if (st) st->size = 1;
    return st;
  }
  Result<FileStat> statAt(FileHandle d, std::string_view n) override { return inner_.statAt(d, n); }
  Result<std::size_t> read(FileHandle f, std::span<std::byte> b) override { return inner_.read(f, b); }
  Result<std::size_t> readAt(FileHandle f, std::uint64_t o, std::span<std::byte> b) override { return inner_.readAt(f, o, b); }
  Status write(FileHandle f, std::span<const std::byte> b) override { return inner_.write(f, b); }
  Status flush(FileHandle f) override { return inner_.flush(f); }
  Result<std::unique_ptr<DirectoryListing>> listDirectory(FileHandle d) override { return inner_.listDirectory(d); }
  Status rename(FileHandle a, std::string_view b, FileHandle c, std::string_view d, bool r) override { return inner_.rename(a, b, c, d, r); }
  Status remove(FileHandle d, std::string_view n) override { return inner_.remove(d, n); }
  Status createHardLink(FileHandle t, FileHandle d, std::string_view n) override { return inner_.createHardLink(t, d, n); }
  Status createSymlink(FileHandle d, std::string_view n, std::string_view t, bool f) override { return inner_.createSymlink(d, n, t, f); }
  Result<std::string> readSymlink(FileHandle d, std::string_view n, std::size_t m) override { return inner_.readSymlink(d, n, m); }
  Result<std::string> realPath(FileHandle h) override { return inner_.realPath(h); }
  Result<bool> tryLockExclusive(FileHandle f) override { return inner_.tryLockExclusive(f); }

 private:
  test::MemoryFileSystem& inner_;
};

TEST(RootedAccessFakeTest, FileThatGrewPastTheCapIsTooLong) {
  test::MemoryFileSystem memory;
  memory.addFile("C:\\b\\doc", std::string(10, 'x'));
  ShrinkingStat fs(memory);
  auto root = memory.openDirectory({}, "C:\\b");
  ASSERT_TRUE(root);
  // The reported size of 1 passes the cap of 5, so the 10 real bytes can only be caught while
  // reading.
  auto read = readArchiveDocument(fs, *root, "doc", 5);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error::StreamTooLong);
  // The wrapper forwards handles unchanged, so one opened directly on the inner file system is
  // closed there too.
  memory.close(*root);
  EXPECT_EQ(memory.openHandleCount(), 0u);
}

TEST(RegularFileReadTest, ReadsUnderTheCapAndNamesEachRefusalAsTheCallerAsks) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\d\\at-cap", std::string(8, 'a'));
  fs.addFile("C:\\d\\over-cap", std::string(9, 'o'));
  fs.addFile("C:\\d\\empty", "");
  fs.addDirectory("C:\\d\\folder");
  fs.addFile("C:\\elsewhere", "elsewhere");
  fs.addSymlink("C:\\d\\link", "C:\\elsewhere", false);
  fs.addSymlink("C:\\d\\junction", "C:\\", true, true);

  // The error fields keep their defaults here, and the plainError column below shows what those
  // are.
  const RegularFileRead plain{.maxBytes = 8};
  const RegularFileRead named{.maxBytes = 8,
                              .folder = Error::InvalidUpdatePath,
                              .notRegularFile = Error::InvalidUpdatePlan,
                              .tooLarge = Error::UpdateDocumentTooLarge};
  EXPECT_EQ(*readRegularFile(fs, {}, "C:\\d\\at-cap", plain), std::string(8, 'a'));
  // An empty file is a successful read of an empty string, not an error.
  EXPECT_EQ(*readRegularFile(fs, {}, "C:\\d\\empty", named), "");
  // The junction leads to a folder but is reported as not a regular file, because the link itself
  // is judged and not its target. A missing file has the same error in both columns, since none of
  // the options set here renames it.
  struct Case {
    const char* name;
    Error plainError;
    Error namedError;
  } cases[] = {
      {"over-cap", Error::StreamTooLong, Error::UpdateDocumentTooLarge},
      {"folder", Error::IsDir, Error::InvalidUpdatePath},
      {"link", Error::NotRegularFile, Error::InvalidUpdatePlan},
      {"junction", Error::NotRegularFile, Error::InvalidUpdatePlan},
      {"missing", Error::FileNotFound, Error::FileNotFound},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("C:\\d\\") + c.name;
    EXPECT_EQ(readRegularFile(fs, {}, path, plain).error(), c.plainError) << c.name;
    EXPECT_EQ(readRegularFile(fs, {}, path, named).error(), c.namedError) << c.name;
  }

  // Below a folder handle, which stays the caller's.
  auto folder = fs.openDirectory({}, "C:\\d");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*readRegularFile(fs, *folder, "at-cap", plain), std::string(8, 'a'));
  EXPECT_EQ(readRegularFile(fs, *folder, "link", plain).error(), Error::NotRegularFile);
  EXPECT_TRUE(fs.isOpen(*folder));
  fs.close(*folder);

  // The injected failure hits the next read, after the file has been opened, so this path also has
  // a handle to give back.
  fs.injectFailure(test::FsOp::read, Error::AccessDenied);
  EXPECT_EQ(readRegularFile(fs, {}, "C:\\d\\at-cap", plain).error(), Error::AccessDenied);
  // A failed allocation must come back as an ordinary error value and not escape as an exception.
  fs.injectAllocationFailure(test::FsOp::openFile);
  EXPECT_EQ(readRegularFile(fs, {}, "C:\\d\\at-cap", plain).error(), Error::OutOfMemory);
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

TEST(RegularFileReadTest, AFileThatGrowsPastTheCapWhileReadIsTooLong) {
  test::MemoryFileSystem memory;
  memory.addFile("C:\\b\\doc", std::string(10, 'x'));
  ShrinkingStat fs(memory);
  // The caller's tooLarge name applies to a size seen before reading. Here that size is 1, under
  // the cap of 5, so the overrun found later keeps the name StreamTooLong.
  auto read = readRegularFile(fs, {}, "C:\\b\\doc",
                              {.maxBytes = 5, .tooLarge = Error::UpdateDocumentTooLarge});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error::StreamTooLong);
  EXPECT_EQ(memory.openHandleCount(), 0u);
}

TEST(RootedAccessFakeTest, LinksAreNeverFollowed) {
  test::MemoryFileSystem fs;
  // The files behind the links really exist, so a walk that followed a link would succeed and
  // return "outside" instead of failing for lack of a target.
  fs.addFile("C:\\outside\\Resources\\version.json", "outside");
  fs.addFile("C:\\outside\\secret", "outside");
  fs.addDirectory("C:\\bundle");
  fs.addSymlink("C:\\bundle\\Resources", "..\\outside\\Resources", true);
  fs.addSymlink("C:\\bundle\\junction", "C:\\outside", true, true);
  fs.addSymlink("C:\\bundle\\file-link", "C:\\outside\\secret", false);
  auto root = fs.openDirectory({}, "C:\\bundle");
  ASSERT_TRUE(root);

  struct Case {
    const char* path;
    Error error;
  } cases[] = {
      {"Resources/version.json", Error::FileNotFound},  // folder link opened as itself
      {"junction/secret", Error::FileNotFound},
      {"file-link", Error::NotRegularFile},
      {"Resources", Error::NotRegularFile},
  };
  for (const auto& c : cases) {
    auto read = readArchiveDocument(fs, *root, c.path, 1000);
    // The content is streamed only when the assertion fails, that is when a read succeeded and
    // there is a value to show.
    ASSERT_FALSE(read) << c.path << " read " << *read;
    EXPECT_EQ(read.error(), c.error) << c.path;
    EXPECT_EQ(fs.openHandleCount(), 1u) << c.path << ": only the caller's root stays open";
  }
  // Making folders on the way never goes through a link either.
  EXPECT_FALSE(openArchiveParentDir(fs, *root, "Resources/made/file", true));
  EXPECT_FALSE(openArchiveParentDir(fs, *root, "junction/made/file", true));
  // A walk through the junction would have left a "made" folder beside these two names.
  EXPECT_EQ(fs.namesIn("C:\\outside"), (std::vector<std::string>{"Resources", "secret"}));
  // An empty path part is refused as malformed, even when missing folders may be created.
  EXPECT_EQ(openArchiveParentDir(fs, *root, "a//b", true).error(), Error::InvalidArchivePath);
  EXPECT_EQ(fs.openHandleCount(), 1u);
  EXPECT_TRUE(fs.isOpen(*root));
  fs.close(*root);
}

TEST(ReadFileExactTest, OnlyTheExactLengthOfARegularFileIsRead) {
  auto scratch = test::makeScratchDir("exact");
  test::writeFileBytes(scratch / "five", "12345");
  test::writeFileBytes(scratch / "empty", "");
  std::filesystem::create_directory(scratch / "folder");
  auto path = [&](const char* name) { return (scratch / name).wstring(); };
  char buffer[8] = {};
  // A length that is too short fails just like one that is too long, so a prefix is never
  // accepted. The folder fails even with length 0, which the empty file passes.
  struct Case {
    const char* name;
    std::size_t length;
    bool expected;
  } cases[] = {
      {"five", 5, true}, {"five", 4, false}, {"five", 6, false}, {"empty", 0, true},
      {"folder", 0, false}, {"missing", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readFileExact(path(c.name).c_str(), buffer, c.length), c.expected)
        << c.name << " " << c.length;
  }
  ASSERT_TRUE(readFileExact(path("five").c_str(), buffer, 5));
  EXPECT_EQ(std::string(buffer, 5), "12345");
  // A null buffer is allowed only when there is nothing to store: length 0 succeeds here, while
  // length 5 is refused below.
  EXPECT_TRUE(readFileExact(path("empty").c_str(), nullptr, 0));
  EXPECT_FALSE(readFileExact(path("five").c_str(), nullptr, 5));
  // The empty path fails although a length of 0 would suit an empty file.
  EXPECT_FALSE(readFileExact(L"", buffer, 0));
  std::filesystem::remove_all(scratch);
}

TEST(CopyFileReplacingTest, ReplacesCreatesAndRefusesFolders) {
  auto scratch = test::makeScratchDir("copy");
  test::writeFileBytes(scratch / "source.exe", "new manager");
  test::writeFileBytes(scratch / "uninstall.exe", "old manager");
  std::filesystem::create_directory(scratch / "folder");
  // Returns a temporary string, which lives until the end of the full expression, so the pointers
  // from c_str() stay valid during each call below.
  auto at = [&](const char* name) { return (scratch / name).wstring(); };

  EXPECT_TRUE(copyFileReplacing(at("source.exe").c_str(), at("uninstall.exe").c_str()));
  EXPECT_EQ(test::readFileBytes(scratch / "uninstall.exe"), "new manager");
  EXPECT_TRUE(copyFileReplacing(at("source.exe").c_str(), at("created.exe").c_str()));
  EXPECT_EQ(test::readFileBytes(scratch / "created.exe"), "new manager");

  EXPECT_FALSE(copyFileReplacing(at("source.exe").c_str(), at("folder").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "folder"));
  // A missing source and a folder as source must both fail before the destination is touched; the
  // content check below confirms that uninstall.exe survives them.
  EXPECT_FALSE(copyFileReplacing(at("missing.exe").c_str(), at("uninstall.exe").c_str()));
  EXPECT_FALSE(copyFileReplacing(at("folder").c_str(), at("uninstall.exe").c_str()));
  EXPECT_EQ(test::readFileBytes(scratch / "uninstall.exe"), "new manager");
  EXPECT_FALSE(copyFileReplacing(nullptr, at("uninstall.exe").c_str()));
  EXPECT_FALSE(copyFileReplacing(at("source.exe").c_str(), L""));

  // A failure names the step and keeps the Win32 code of the call that failed, for the
  // caller's report.
  struct FailureCase {
    const char* source;
    std::wstring destination;
    std::string step;
    std::uint32_t win32;
  };
  // The three cases stop at different steps. A folder as destination is refused with code 0, so a
  // caller must read the step as well and not take 0 for success.
  const FailureCase failures[] = {
      {"missing.exe", at("uninstall.exe"), "source", ERROR_FILE_NOT_FOUND},
      {"source.exe", (scratch / "no folder" / "uninstall.exe").wstring(), "copy", ERROR_PATH_NOT_FOUND},
      {"source.exe", at("folder"), "destination", 0},
  };
  for (const FailureCase& c : failures) {
    // A fresh record for each case keeps the values of one failure from passing as those of the
    // next.
    FileCopyFailure failure;
    EXPECT_FALSE(copyFileReplacing(at(c.source).c_str(), c.destination.c_str(), &failure));
    EXPECT_EQ(failure.step, c.step) << c.source;
    EXPECT_EQ(failure.win32, c.win32) << c.source;
  }

  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    names.push_back(entry.path().filename().wstring());
  }
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"created.exe", L"folder", L"source.exe",
                                              L"uninstall.exe"}))
      << "no temporary copy is left behind";
  std::filesystem::remove_all(scratch);
}

TEST(CopyFileReplacingTest, TemporarySuffixFormat) {
  wchar_t buffer[64];
  // The result counts the characters without the terminator: 5 for ".tmp-", 4 for "4120", 1 for
  // the dash and 1 for "1" make 11.
  EXPECT_EQ(formatTempSuffix(buffer, 4120, 1), 11);
  EXPECT_EQ(std::wstring(buffer), L".tmp-4120-1");
  // The extremes of both numbers: the first is unsigned and the second signed. The smallest int is
  // written as a subtraction because 2147483648 does not fit in an int. In the result, the double
  // dash is the separator followed by the minus sign.
  EXPECT_GT(formatTempSuffix(buffer, 4294967295u, -2147483647 - 1), 0);
  EXPECT_EQ(std::wstring(buffer), L".tmp-4294967295--2147483648");
}

// The names a sweep may take as a cut copy's: exactly what the suffix above makes.
TEST(CopyFileReplacingTest, TemporaryNamesAreKnownExactly) {
  for (const char* name : {"uninstall.exe.tmp-4120-1", "uninstall.exe.tmp-4294967295--2147483648",
                           "uninstall.exe.tmp-0-0"}) {
    EXPECT_TRUE(isCopyTemporaryName(name, "uninstall.exe")) << name;
  }
  // The near misses include missing numbers, a minus sign on the first number, which only the
  // second may carry, and extra text at the end. Letter case counts in both the file name and the
  // suffix.
  for (const char* name : {"uninstall.exe", "uninstall.exe.tmp-", "uninstall.exe.tmp-4120", "uninstall.exe.tmp-4120-",
                           "uninstall.exe.tmp--1-1", "uninstall.exe.tmp-4120-1x", "uninstall.exe.tmp-4120-1.exe",
                           "Uninstall.exe.tmp-4120-1", "uninstall.exe.TMP-4120-1", "other.exe.tmp-4120-1"}) {
    EXPECT_FALSE(isCopyTemporaryName(name, "uninstall.exe")) << name;
  }
  // An empty file name matches nothing, even though the suffix itself is well formed.
  EXPECT_FALSE(isCopyTemporaryName(".tmp-1-1", ""));
}

}  // namespace
}  // namespace hm
