/*
 * Extracts a small archive into an in-memory stage, then checks the two uses of the resulting
 * recipe: rebuilding the tar bytes from the tree, and comparing the tree with what the recipe
 * lists. Extracted unpacks during construction, so a test gets a finished tree and its recipe
 * before it touches either. The tamper table changes the tree between extraction and verification
 * and expects one exact error, also where two changes compete. The remaining tests cover large
 * files mixed with small ones, recipes that no longer fit the tree, and hashing through an open
 * handle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/foundation/sha256.h"
#include "tests/archive/archive_test_helpers.h"
#include "tests/support/tar_builder.h"

namespace hm {
namespace {

using test::MemoryFileSystem;
using test::MemoryStage;
using test::TarBuilder;

// App/ with bin/ (folder), bin/app.exe, bin/copy.exe (hard link), lib/x/y.dll below an
// implicit folder, bin/lib (symbolic link ../lib/x), an empty folder and an empty file.
std::string sampleArchive() {
  return TarBuilder()
      .dir("App/")
      .dir("App/bin/")
      .file("App/bin/app.exe", std::string(100000, 'e'))
      .hardlink("App/bin/copy.exe", "App/bin/app.exe")
      .file("App/lib/x/y.dll", "dll")
      .symlink("App/bin/lib", "../lib/x")
      .dir("App/empty/")
      .file("App/bin/none.txt", "")
      .end()
      .bytes();
}

// Owns the stage and the recipe together, since the recipe describes exactly this tree. A test
// that alters the files needs a new instance for its next case.
struct Extracted {
  MemoryStage stage;
  ParsedRecipe recipe;

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. After a failed extraction the object still exists, with a default recipe.
  Extracted() {
    auto got = stage.extract(sampleArchive());
    EXPECT_TRUE(got.has_value()) << errorName(got.error());
    if (got) recipe = std::move(*got);
  }

  // Opens App below the stage folder, verifies through that handle and closes it before returning,
  // on a verification error too. The handle count in the tamper test relies on this.
  Status verify(bool recordedHere = false) {
    auto root = stage.fs.openDirectory(stage.stage, "App");
    if (!root) return fail(root.error());
    auto result = verifyStagedTree(stage.fs, recipe.recipe, *root, recordedHere);
    stage.fs.close(*root);
    return result;
  }
};

// The archive is built a second time for the comparison, so the rebuild must match byte for byte,
// headers and padding included, not just file contents.
TEST(ArchiveRebuild, ExtractedTreeRebuildsAndVerifies) {
  Extracted tree;
  auto rebuilt = tree.stage.rebuild(tree.recipe.recipe, "App");
  ASSERT_TRUE(rebuilt.has_value()) << errorName(rebuilt.error());
  EXPECT_TRUE(*rebuilt == sampleArchive());
  auto verified = tree.verify();
  EXPECT_TRUE(verified.has_value()) << errorName(verified.error());
  // The link was stored the Windows way and still matches the recipe's text.
  EXPECT_EQ(tree.stage.fs.linkTarget("C:\\stage\\App\\bin\\lib"), std::optional<std::string>("..\\lib\\x"));
  tree.stage.expectNothingOutside("verify");
}

// One change to a freshly extracted tree and the error that verification must then report.
struct TamperCase {
  const char* what;
  std::function<void(MemoryFileSystem&)> tamper;
  Error error;
};

// Where a case makes two changes, the expected error belongs to the entry that comes first in the
// archive, however quickly the later fault could be found.
TEST(StagedTreeVerification, TamperTable) {
  const char* root = "C:\\stage\\App\\";
  auto at = [root](const char* rest) { return std::string(root) + rest; };
  const std::vector<TamperCase> cases = {
      {"an extra file", [&](MemoryFileSystem& fs) { fs.addFile(at("lib\\extra.txt"), "x"); },
       Error::UnexpectedStagedPath},
      {"an extra empty folder", [&](MemoryFileSystem& fs) { fs.addDirectory(at("empty\\more")); },
       Error::UnexpectedStagedPath},
      {"content changed, same size",
       [&](MemoryFileSystem& fs) { fs.addFile(at("lib\\x\\y.dll"), "DLL"); }, Error::FileHashMismatch},
      {"content grown", [&](MemoryFileSystem& fs) { fs.addFile(at("lib\\x\\y.dll"), "dll!"); },
       Error::FileSizeMismatch},
      {"an earlier file changed before a later one grew",
       [&](MemoryFileSystem& fs) {
         // Still 100000 bytes, so only hashing reveals the change, while the later file shows its
         // growth from 3 to 4 bytes by size alone. The hash error must still win, because
         // bin/app.exe comes first.
         fs.addFile(at("bin\\app.exe"), std::string(100000, 'f'));
         fs.addFile(at("lib\\x\\y.dll"), "dll!");
       },
       Error::FileHashMismatch},
      {"an earlier file missing before a later one changed",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\app.exe"));
         // Three bytes, as before, so this later file would give a hash mismatch. The missing
         // app.exe is listed earlier and decides the error.
         fs.addFile(at("lib\\x\\y.dll"), "DLL");
       },
       Error::FileNotFound},
      {"an earlier link pointing elsewhere before a later folder replaced by a file",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\lib"));
         // bin/lib precedes empty in the archive, so its wrong target is reported rather than the
         // type mismatch made below.
         fs.addSymlink(at("bin\\lib"), "..\\lib", true);
         (void)fs.remove(FileHandle{}, at("empty"));
         fs.addFile(at("empty"), "");
       },
       Error::StagedLinkTargetMismatch},
      {"folder replaced by a file",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("empty"));
         fs.addFile(at("empty"), "");
       },
       Error::StagedEntryTypeMismatch},
      {"symbolic link replaced by a file",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\lib"));
         fs.addFile(at("bin\\lib"), "");
       },
       Error::StagedEntryTypeMismatch},
      {"file replaced by a symbolic link",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("lib\\x\\y.dll"));
         // A link in a file's place gives NotRegularFile, whereas a file in the place of a folder
         // or link gives StagedEntryTypeMismatch.
         fs.addSymlink(at("lib\\x\\y.dll"), "..\\..\\bin\\app.exe", false);
       },
       Error::NotRegularFile},
      {"symbolic link pointing elsewhere",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\lib"));
         fs.addSymlink(at("bin\\lib"), "..\\lib", true);
       },
       Error::StagedLinkTargetMismatch},
      {"hard link replaced by a copy",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\copy.exe"));
         // The copy has the same 100000 bytes as app.exe, so size and content cannot give it away.
         // What fails is that the two names no longer share one file.
         fs.addFile(at("bin\\copy.exe"), std::string(100000, 'e'));
       },
       Error::StagedHardlinkTargetMismatch},
      {"name differing only in case",
       [&](MemoryFileSystem& fs) {
         (void)fs.remove(FileHandle{}, at("bin\\none.txt"));
         // Content and size match the empty original, so the spelling is the only difference, and
         // it is reported as an unexpected name rather than a missing file.
         fs.addFile(at("bin\\None.txt"), "");
       },
       Error::UnexpectedStagedPath},
      {"empty folder missing", [&](MemoryFileSystem& fs) { (void)fs.remove(FileHandle{}, at("empty")); },
       Error::FileNotFound},
      {"file missing", [&](MemoryFileSystem& fs) { (void)fs.remove(FileHandle{}, at("bin\\none.txt")); },
       Error::FileNotFound},
      {"parent is a junction",
       [&](MemoryFileSystem& fs) {
         // The outside folder gets a y.dll identical to the staged one. If verification followed
         // the junction it would find matching content and pass, so the expected FileNotFound
         // shows that it does not.
         fs.addDirectory("C:\\elsewhere\\x");
         fs.addFile("C:\\elsewhere\\x\\y.dll", "dll");
         (void)fs.remove(FileHandle{}, at("lib\\x\\y.dll"));
         (void)fs.remove(FileHandle{}, at("lib\\x"));
         fs.addSymlink(at("lib\\x"), "C:\\elsewhere\\x", true, true);
       },
       Error::FileNotFound},  // a junction is opened as itself: nothing below it is reached
  };
  // A tree checked right after it was unpacked, without hashing the stream again, fails
  // each case the same way.
  for (bool recordedHere : {false, true}) {
    for (const TamperCase& c : cases) {
      // Extracted anew for each case, as the previous tampering would otherwise still be in the
      // tree.
      Extracted tree;
      c.tamper(tree.stage.fs);
      auto result = tree.verify(recordedHere);
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(errorName(result.error()), errorName(c.error)) << c.what << " " << recordedHere;
      // verify() has closed its own root handle, so the one handle left is the stage folder's. A
      // higher count means that a failing check leaked one.
      EXPECT_EQ(tree.stage.fs.openHandleCount(), 1u) << c.what;
    }
  }
}

TEST(ArchiveRebuild, LargeFilesAmongSmallOnesRebuildAndAreChecked) {
  // Large files are streamed by the rebuild itself while the small ones around them are
  // read ahead on helper threads.
  TarBuilder tar;
  tar.dir("App/");
  for (int i = 0; i < 6; ++i) {
    // Each size is 5 MiB plus the index and each file has its own letter, so large3 is 5242883
    // bytes of 'd'. Mixing up two large files would change the rebuilt bytes.
    tar.file("App/large" + std::to_string(i), std::string((5 << 20) + i, static_cast<char>('a' + i)));
    for (int j = 0; j < 30; ++j) tar.file("App/small" + std::to_string(i) + "_" + std::to_string(j), std::string(50000 + j, 's'));
  }
  const std::string archive = tar.end().bytes();
  for (const char* changed : {"", "large3", "small4_7"}) {
    SCOPED_TRACE(changed);
    MemoryStage stage;
    auto recipe = stage.extract(archive);
    ASSERT_TRUE(recipe.has_value()) << errorName(recipe.error());
    if (*changed) {
      std::string path = std::string("C:\\stage\\App\\") + changed;
      // Keeps the original size, 5 MiB + 3 for large3 and 50000 + 7 for small4_7, so that the
      // mismatch is found by hash and not by size. One name takes the streamed path, the other the
      // read-ahead path.
      auto size = std::string(changed).starts_with("large") ? (5 << 20) + 3 : 50007;
      stage.fs.addFile(path, std::string(size, 'z'));
    }
    auto rebuilt = stage.rebuild(recipe->recipe, "App");
    if (!*changed) {
      ASSERT_TRUE(rebuilt.has_value()) << errorName(rebuilt.error());
      EXPECT_TRUE(*rebuilt == archive);
    } else {
      EXPECT_EQ(test::outcome(rebuilt), "FileHashMismatch");
    }
  }
}

TEST(ArchiveRebuild, RecipeFaultsAreCaught) {
  Extracted tree;
  Recipe wrongDigest = tree.recipe.recipe;
  // The recipe refers to this text without owning it, so the string has to live as long as the
  // recipe is used.
  static const std::string zeros(64, '0');
  wrongDigest.archive_sha256 = zeros;
  EXPECT_EQ(test::outcome(tree.stage.rebuild(wrongDigest, "App")), "ArchiveHashMismatch");

  Recipe badRecipe = tree.recipe.recipe;
  // Adding a whole 512-byte block keeps the size a multiple of 512. What breaks is the rule that
  // the spans add up to the archive size.
  badRecipe.archive_size += 512;
  EXPECT_EQ(test::outcome(tree.stage.rebuild(badRecipe, "App")), "InvalidRecipe");
}

TEST(ArchiveRebuild, HashOpenFileHex) {
  MemoryFileSystem fs;
  fs.addFile("C:\\f", "abc");
  auto file = fs.openFile(FileHandle{}, "C:\\f").value();
  EXPECT_EQ(hashOpenFileHex(fs, file, 3).value(), sha256Hex("abc").value());
  // The caller states the size it expects: 3 fits "abc", while 4 is an error instead of a hash of
  // the shorter content.
  EXPECT_EQ(test::outcome(hashOpenFileHex(fs, file, 4)), "FileSizeMismatch");
  fs.close(file);
  fs.addDirectory("C:\\d");
  // openFile succeeds on a folder here, so hashOpenFileHex has to refuse it itself, even with an
  // expected size of 0. Otherwise a folder could pass for an empty file.
  auto dir = fs.openFile(FileHandle{}, "C:\\d").value();
  EXPECT_EQ(test::outcome(hashOpenFileHex(fs, dir, 0)), "FileSizeMismatch");
  fs.close(dir);
  EXPECT_EQ(joinArchivePath("a/b", "c").value(), "a/b/c");
}

}  // namespace
}  // namespace hm
