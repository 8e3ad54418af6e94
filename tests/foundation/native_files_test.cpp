// The NT file layer against the real Wine file system.

#include "extractor/foundation/native_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "extractor/foundation/tree_removal.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// These tests run on a real scratch folder. They act through the file layer below one open handle
// and mostly check the outcome by another route, std::filesystem or the byte helpers, so a mistake
// made alike in the layer's reading and writing would still show.
class NativeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = test::makeScratchDir("nativefiles");
    // With an empty folder handle the name has to be an absolute path. If the open fails, the
    // fatal assertion keeps the test body from running, but TearDown still runs, with root_ at its
    // initial value.
    auto root = fs_.openDirectory({}, test::narrow(scratch_.wstring()), {.listing = true});
    ASSERT_TRUE(root) << errorName(root.error());
    root_ = *root;
  }
  void TearDown() override {
    // The handle is closed first because an open one can keep Windows from deleting the folder.
    // The error_code overload keeps a failed clean-up from throwing.
    fs_.close(root_);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  // Reads from offset 0 into 65536 bytes and cuts the string to the count that came back, so it
  // suits small files. A failed open or read is recorded as a test failure and yields an empty
  // string.
  std::string readWhole(FileHandle dir, std::string_view name) {
    auto file = openFileOwned(fs_, dir, name);
    EXPECT_TRUE(file);
    if (!file) return {};
    std::string out(1 << 16, '\0');
    auto got = readFullAt(fs_, file->get(), 0, std::as_writable_bytes(std::span<char>(out)));
    EXPECT_TRUE(got);
    out.resize(got ? *got : 0);
    return out;
  }

  FileSystem& fs_ = nativeFileSystem();
  std::filesystem::path scratch_;
  FileHandle root_{};
};

TEST_F(NativeFilesTest, CreateWriteReadStatAndExclusiveCreate) {
  // Read access is needed as well as write, since the text is read back through this same handle.
  auto file = createFileOwned(fs_, root_, "doc.txt", {.access = FileAccess::readWrite});
  ASSERT_TRUE(file) << errorName(file.error());
  // The second write goes on where the first ended: 6 bytes and then 5 make the size 11, and
  // offset 6 is where "world" starts.
  ASSERT_TRUE(writeText(fs_, file->get(), "hello "));
  ASSERT_TRUE(writeText(fs_, file->get(), "world"));
  ASSERT_TRUE(fs_.flush(file->get()));
  auto st = fs_.stat(file->get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileKind::file);
  EXPECT_EQ(st->size, 11u);
  std::byte piece[5];
  auto got = fs_.readAt(file->get(), 6, piece);
  ASSERT_TRUE(got);
  // The string is built from the count returned, so a short read fails the comparison instead of
  // bringing in bytes that were not filled.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), *got), "world");
  file->reset();

  // Without a mode, creation refuses a name that is taken. The content check after it shows that
  // the refused call did not empty the file.
  auto again = fs_.createFile(root_, "doc.txt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::PathAlreadyExists);
  EXPECT_EQ(test::readFileBytes(scratch_ / "doc.txt"), "hello world");

  // This mode empties the existing file as it opens it; nothing is written before the handle is
  // closed.
  auto truncated = createFileOwned(fs_, root_, "doc.txt", {.mode = CreateMode::truncateOrCreate});
  ASSERT_TRUE(truncated);
  truncated->reset();
  EXPECT_EQ(test::readFileBytes(scratch_ / "doc.txt"), "");
}

TEST_F(NativeFilesTest, NamesBelowAHandleAreSingleComponents) {
  ASSERT_TRUE(fs_.makeDirectory(root_, "sub"));
  test::writeFileBytes(scratch_ / "sub" / "x", "x");
  // sub\x does exist, so a layer that walked paths would open the first two names. InvalidPath,
  // not FileNotFound, shows that the name itself is refused before any lookup.
  for (std::string_view bad : {"sub/x", "sub\\x", "..", "", "x:stream"}) {
    auto opened = fs_.openFile(root_, bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error(), Error::InvalidPath) << bad;
  }
  // "." is the exception for folders: it gives a second handle on the same folder, which is then
  // good enough to reach sub and x one step at a time.
  auto self = openDirectoryOwned(fs_, root_, ".");
  ASSERT_TRUE(self) << errorName(self.error());
  auto sub = openDirectoryOwned(fs_, self->get(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(readWhole(sub->get(), "x"), "x");
}

TEST_F(NativeFilesTest, KindErrors) {
  ASSERT_TRUE(fs_.makeDirectory(root_, "dir"));
  test::writeFileBytes(scratch_ / "file", "1");
  EXPECT_EQ(fs_.makeDirectory(root_, "dir").error(), Error::PathAlreadyExists);
  EXPECT_EQ(fs_.openDirectory(root_, "file").error(), Error::NotDir);
  EXPECT_EQ(fs_.openDirectory(root_, "missing").error(), Error::FileNotFound);
  // A folder opens through openFile unless the caller sets refuseDirectory; the lines below show
  // the default, where stat has to tell the kind.
  EXPECT_EQ(fs_.openFile(root_, "dir", {.refuseDirectory = true}).error(), Error::IsDir);
  auto dirAsFile = openFileOwned(fs_, root_, "dir");
  ASSERT_TRUE(dirAsFile);
  EXPECT_EQ(fs_.stat(dirAsFile->get())->kind, FileKind::directory);
  auto st = fs_.statAt(root_, "file");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileKind::file);
  EXPECT_EQ(st->size, 1u);
  EXPECT_EQ(fs_.statAt(root_, "missing").error(), Error::FileNotFound);
}

TEST_F(NativeFilesTest, ListRenameRemoveAndRemoveTree) {
  ASSERT_TRUE(fs_.makeDirectory(root_, "tree"));
  std::filesystem::create_directories(scratch_ / "tree" / "a" / "b");
  test::writeFileBytes(scratch_ / "tree" / "a" / "b" / "deep", "d");
  test::writeFileBytes(scratch_ / "tree" / "top", "t");
  test::writeFileBytes(scratch_ / "one", "1");
  test::writeFileBytes(scratch_ / "two", "2");

  auto tree = openDirectoryOwned(fs_, root_, "tree", {.listing = true});
  ASSERT_TRUE(tree);
  auto listing = fs_.listDirectory(tree->get());
  ASSERT_TRUE(listing);
  std::vector<std::pair<std::string, FileKind>> seen;
  DirEntry entry;
  while (*(*listing)->next(entry)) seen.emplace_back(entry.name, entry.kind);
  // Sorted because a folder listing promises no order. The count of two also shows that "." and
  // ".." are left out and that entries deeper down are not listed.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("a"), FileKind::directory));
  EXPECT_EQ(seen[1], std::make_pair(std::string("top"), FileKind::file));
  listing->reset();

  // The last argument decides whether a taken target is replaced: false leaves both files alone,
  // true puts the content of "one" under the name "two".
  EXPECT_EQ(fs_.rename(root_, "one", root_, "two", false).error(), Error::PathAlreadyExists);
  ASSERT_TRUE(fs_.rename(root_, "one", root_, "two", true));
  EXPECT_EQ(test::readFileBytes(scratch_ / "two"), "1");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "one"));
  ASSERT_TRUE(fs_.rename(root_, "two", tree->get(), "moved", false));
  EXPECT_EQ(test::readFileBytes(scratch_ / "tree" / "moved"), "1");

  // remove does not descend: "a" still holds "b", so it is refused, while the plain file "moved"
  // goes.
  EXPECT_EQ(fs_.remove(tree->get(), "a").error(), Error::DirNotEmpty);
  ASSERT_TRUE(fs_.remove(tree->get(), "moved"));
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "tree" / "moved"));
  // The folder itself is renamed next, and an open handle on it could block that.
  tree->reset();
  // Absolute paths on both sides (no folder handle), as the swaps of whole folders use.
  std::string base = test::narrow(scratch_.wstring());
  // The target is joined with a forward slash on purpose, as absolute paths may mix both
  // separators. The rename back then pairs an absolute source with a target below a handle.
  ASSERT_TRUE(fs_.rename({}, base + "\\tree", {}, base + "/tree.previous", false));
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "tree.previous" / "a"));
  ASSERT_TRUE(fs_.rename({}, base + "\\tree.previous", root_, "tree", false));
  EXPECT_EQ(fs_.openDirectory({}, "relative\\path").error(), Error::InvalidPath);
  // A read-only file does not stop the removal of its tree.
  ASSERT_TRUE(SetFileAttributesW((scratch_ / "tree" / "a" / "b" / "deep").c_str(), FILE_ATTRIBUTE_READONLY));
  // Succeeds although "deep" is read-only, which would make an ordinary Windows delete fail. A
  // second call finds no such name and says so rather than reporting success.
  ASSERT_TRUE(removeTree(fs_, root_, "tree"));
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "tree"));
  EXPECT_EQ(removeTree(fs_, root_, "tree").error(), Error::FileNotFound);
}

// Read-only files with two names each, the two names side by side in one folder so that
// the threads of the removal delete them at the same time: every name goes, on every run.
TEST_F(NativeFilesTest, ReadOnlyFilesWithTwoNamesGoOnSeveralThreads) {
  const std::filesystem::path tree = scratch_ / "previous";
  for (int i = 0; i < 40; ++i) {
    const std::filesystem::path folder = tree / ("d" + std::to_string(i));
    std::filesystem::create_directories(folder);
    test::writeFileBytes(folder / "a", "shared " + std::to_string(i));
    ASSERT_TRUE(CreateHardLinkW((folder / "b").c_str(), (folder / "a").c_str(), nullptr));
    ASSERT_TRUE(SetFileAttributesW((folder / "a").c_str(), FILE_ATTRIBUTE_READONLY));
  }
  Status removed = removeTreeOnThreads(fs_, root_, "previous");
  EXPECT_TRUE(removed) << errorName(removed.error());
  EXPECT_FALSE(std::filesystem::exists(tree));
}

TEST_F(NativeFilesTest, HardLinkSharesIdentityAndRealPathIsPlain) {
  test::writeFileBytes(scratch_ / "target", "shared");
  ASSERT_TRUE(fs_.makeDirectory(root_, "links"));
  auto target = openFileOwned(fs_, root_, "target");
  ASSERT_TRUE(target);
  auto links = openDirectoryOwned(fs_, root_, "links");
  ASSERT_TRUE(links);
  ASSERT_TRUE(fs_.createHardLink(target->get(), links->get(), "second"));
  // Making a link never replaces an entry, so the same call a second time fails.
  EXPECT_EQ(fs_.createHardLink(target->get(), links->get(), "second").error(),
            Error::PathAlreadyExists);
  auto second = openFileOwned(fs_, links->get(), "second");
  ASSERT_TRUE(second);
  auto a = fs_.stat(target->get());
  auto b = fs_.stat(second->get());
  ASSERT_TRUE(a && b);
  // An equal file id and a link count of 2 tell one file with two names from a copy with the same
  // content.
  EXPECT_EQ(a->fileId, b->fileId);
  EXPECT_EQ(b->linkCount, 2u);
  EXPECT_EQ(readWhole(links->get(), "second"), "shared");

  auto real = fs_.realPath(links->get());
  ASSERT_TRUE(real) << errorName(real.error());
  EXPECT_FALSE(real->starts_with("\\\\?\\")) << *real;
  // Compares the folders the two paths lead to, not their text, so another spelling of the scratch
  // path does not fail the test.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(test::widen(*real)),
                                          scratch_ / "links"))
      << *real;
}

TEST_F(NativeFilesTest, SymlinkIsMadeOrTheNameStaysFree) {
  // Wine cannot store reparse points; Windows can. Either way no plain file or folder may
  // be left where the link was to be.
  test::writeFileBytes(scratch_ / "target", "t");
  for (bool directory : {false, true}) {
    std::string name = directory ? "dirlink" : "filelink";
    auto made = fs_.createSymlink(root_, name, "target", directory);
    auto st = fs_.statAt(root_, name);
    // The result and the state on disk have to agree: success means a link whose stored target
    // reads back unchanged, failure means that the name does not exist.
    if (made) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->kind, FileKind::symlink);
      EXPECT_EQ(*fs_.readSymlink(root_, name), "target");
    } else {
      ASSERT_FALSE(st) << name << " left behind after " << errorName(made.error());
      EXPECT_EQ(st.error(), Error::FileNotFound);
    }
  }
}

TEST_F(NativeFilesTest, ExclusiveLockRefusesSecondHandleUntilClosed) {
  // Both handles share everything, so the second open succeeds and the refusal further down can
  // come only from the lock.
  auto first = createFileOwned(fs_, root_, "lock", {.access = FileAccess::readWrite, .share = shareAll});
  ASSERT_TRUE(first);
  auto second = openFileOwned(fs_, root_, "lock", {.access = FileAccess::readWrite, .share = shareAll});
  ASSERT_TRUE(second);
  EXPECT_TRUE(*fs_.tryLockExclusive(first->get()));
  // A lock held elsewhere is a plain false inside a successful result, not an error. Closing the
  // first handle releases it, and the second then gets it.
  EXPECT_FALSE(*fs_.tryLockExclusive(second->get()));
  first->reset();
  EXPECT_TRUE(*fs_.tryLockExclusive(second->get()));
}

TEST_F(NativeFilesTest, BufferedWriterKeepsOrderAcrossBufferSizes) {
  std::string expected;
  // The pattern repeats every 26 bytes, which does not divide the 64-byte buffer, so two
  // neighbouring buffers written in the wrong order change the text.
  for (int i = 0; i < 5000; ++i) expected += static_cast<char>('a' + i % 26);
  auto file = createFileOwned(fs_, root_, "buffered");
  ASSERT_TRUE(file);
  std::byte buffer[64];
  BufferedFileWriter writer(fs_, file->get(), buffer);
  // Pieces smaller than, equal to and larger than the buffer, in turn.
  const std::size_t pieces[] = {1, 63, 64, 200, 7};
  std::string_view rest = expected;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    // One round of pieces is 335 bytes. After 14 rounds 310 bytes are left: 1, 63 and 64 go out
    // whole, and min cuts the piece of 200 to the last 182.
    std::size_t n = std::min(rest.size(), pieces[i % std::size(pieces)]);
    ASSERT_TRUE(writer.write(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  // The last bytes may still sit in the buffer, so finish has to come before the handle is closed.
  ASSERT_TRUE(writer.finish());
  file->reset();
  EXPECT_EQ(test::readFileBytes(scratch_ / "buffered"), expected);
}

}  // namespace
}  // namespace hm
