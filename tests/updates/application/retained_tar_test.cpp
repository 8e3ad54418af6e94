// The retained-tar reader, end to end through retained-tar-tool.exe: what lands in the
// stage, the lines announced on standard error and the refusals of hostile archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/tar_builder.h"

namespace hm::test {
namespace {

namespace fs = std::filesystem;

// The finished run of the tool together with the stage it wrote to, so that a test can check both
// the output and the files.
struct Extraction {
  RunResult run;
  fs::path stage;
};

// Runs the tool on `tarBytes` written to disk, with an empty stage beside the tar in a scratch
// folder. The stage is returned even when the run failed, because the refusal tests check what was
// left in it.
Extraction extract(std::string_view tag, const std::string& tarBytes) {
  const fs::path dir = makeScratchDir(tag);
  const fs::path tar = dir / "abc123.tar";
  const fs::path stage = dir / "stage";
  writeFileBytes(tar, tarBytes);
  fs::create_directory(stage);
  RunResult run = runProgram(binDir() / "retained-tar-tool.exe", {tar.wstring(), stage.wstring()});
  return {std::move(run), stage};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The tool's standard error may end its lines with CR LF; dropping the CR lets the expected
    // lines be written without it. Empty lines are kept, so an unexpected blank line still shows
    // up in a comparison.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Compares whole lines, so a longer line that merely contains the text does not count.
bool containsLine(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // Steps through the alphabet by seven, with an extra shift every 511 bytes: index 0 gives 'a', 1
  // gives 'h' and 511 gives (3577 + 1) % 26 = 16, 'q'. Without the shift the text would repeat
  // every 26 bytes, and data copied from a wrong offset could pass for the right data more easily.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 511) % 26);
  return text;
}

// One archive holds all the accepted forms, and the test checks both the resulting files and the
// complete list of announced lines.
TEST(RetainedTarExtraction, UnpacksFoldersAndFilesAcrossWindowsAndAnnouncesEachStep) {
  // 10000 bytes are two full windows of 4096 and 1808 bytes more, so the copy has to refill the
  // window in the middle of a file.
  const std::string big = patterned(10000);       // spans several 4 KiB windows
  const std::string thousand = patterned(1000);
  const std::string longLink = patterned(5000);   // link data larger than the window
  TarBuilder good;
  // The size field "0000001750 " is octal and ends in a space: 512 + 448 + 40 = 1000, the length
  // of `thousand`. "..data" begins with two dots but is not a ".." component, so it is allowed.
  // Its header checksum is off by one and the entry is still expected to unpack. The last file's
  // path is joined from the prefix "App/deep" and the name "name.txt".
  good.dir("App/", 0644)
      .file("top.txt", "top")
      .file("App/bin/launcher.exe", big)
      .header({.name = "App/Resources/sized.bin", .typeflag = '0', .sizeField = "0000001750 "})
      .data(thousand)
      .header({.name = "link", .typeflag = '2', .size = 0})
      .entry({.name = "App/lib/current", .typeflag = '2'}, "../v1")
      .entry({.name = "App/far", .typeflag = '2'}, longLink)
      .header({.name = "App/..data/odd.txt", .typeflag = '0', .size = 2, .checksumDelta = 1})
      .data("ok")
      .header({.name = "name.txt", .typeflag = '0', .size = 1, .prefix = "App/deep"})
      .data("p")
      .end()
      .raw(std::string(512, '\x7f'));  // never read: the two zero blocks end the archive
  // The 512 bytes of 0x7f after the end blocks would not parse as a header, so exit code 0 also
  // shows that reading stopped before them.
  Extraction done = extract("rtar-good", good.bytes());
  ASSERT_EQ(done.run.exitCode, 0u) << done.run.out << done.run.err;
  EXPECT_EQ(readFileBytes(done.stage / "top.txt"), "top");
  EXPECT_EQ(readFileBytes(done.stage / "App" / "bin" / "launcher.exe"), big);
  EXPECT_EQ(readFileBytes(done.stage / "App" / "Resources" / "sized.bin"), thousand);
  EXPECT_EQ(readFileBytes(done.stage / "App" / "..data" / "odd.txt"), "ok");
  EXPECT_EQ(readFileBytes(done.stage / "App" / "deep" / "name.txt"), "p");
  // Only the skipped link lies below this folder. The folder is made all the same, and the
  // expected lines below hold no announcement for it.
  EXPECT_TRUE(fs::is_directory(done.stage / "App" / "lib"));
  EXPECT_FALSE(fs::exists(done.stage / "App" / "lib" / "current"));
  EXPECT_FALSE(fs::exists(done.stage / "link"));
  EXPECT_FALSE(fs::exists(done.stage / "App" / "far"));

  // A parent folder is announced just before the first file that needs it, and "top.txt" needs
  // none. The empty link target leaves the text after the arrow blank, and the 5000-byte target is
  // cut to its first 1024 bytes.
  const std::vector<std::string> expected = {
      "DEBUG: Creating directory: 'App/'",
      "DEBUG: Creating file: 'top.txt'",
      "DEBUG: Creating parent dir: 'App/bin'",
      "DEBUG: Creating file: 'App/bin/launcher.exe'",
      "DEBUG: Creating parent dir: 'App/Resources'",
      "DEBUG: Creating file: 'App/Resources/sized.bin'",
      "Skipping symlink creation on Windows: link -> ",
      "Skipping symlink creation on Windows: App/lib/current -> ../v1",
      "Skipping symlink creation on Windows: App/far -> " + longLink.substr(0, 1024),
      "DEBUG: Creating parent dir: 'App/..data'",
      "DEBUG: Creating file: 'App/..data/odd.txt'",
      "DEBUG: Creating parent dir: 'App/deep'",
      "DEBUG: Creating file: 'App/deep/name.txt'",
  };
  // Comparing the whole list catches a missing, extra or reordered line, which searching for
  // single lines would not.
  EXPECT_EQ(lines(done.run.err), expected);
}

// Path, size and link target each come from an extended header that must win over the value in the
// entry's own header.
TEST(RetainedTarExtraction, AppliesPaxRecordsAsTheInstallerDoes) {
  // As GNU tar's pax format writes a long name: the ustar name holds a truncated one.
  const std::string longPath = "App/" + std::string(120, 'n') + "/file.txt";
  // The path is 4 + 120 + 9 = 133 characters, more than the 100-byte name field of a ustar header
  // can hold. The mtime record in front of it shows that an unrelated record does not stop the
  // path from being found.
  const std::string local =
      TarBuilder::record("mtime", "1700000000.5") + TarBuilder::record("path", longPath);
  // The entry's own header says size 0. Were this record ignored, the block holding "four" would
  // be read as the next header.
  const std::string sized = TarBuilder::record("size", "4");
  const std::string linked = TarBuilder::record("linkpath", std::string(150, 't'));
  // A global header carrying a record that changes no path, size or link, so the entries after it
  // must unpack as usual.
  const std::string global = TarBuilder::record("comment", "every entry");
  TarBuilder tar;
  // Each 'x' header applies only to the entry right after it. "after.txt" comes last to show that
  // nothing carries over: with the earlier size of 4 it would hold "afte".
  tar.header({.name = "PaxHeaders/g", .typeflag = 'g', .size = global.size()}).data(global)
      .dir("App/", 0644)
      .header({.name = "App/PaxHeaders/long", .typeflag = 'x', .size = local.size()}).data(local)
      .file(longPath.substr(0, 99), "long")
      .header({.name = "App/PaxHeaders/sized", .typeflag = 'x', .size = sized.size()}).data(sized)
      .header({.name = "App/sized.txt", .typeflag = '0', .size = 0}).data("four")
      .header({.name = "App/PaxHeaders/link", .typeflag = 'x', .size = linked.size()}).data(linked)
      .header({.name = "App/link", .typeflag = '2', .size = 0})
      .file("App/after.txt", "after")
      .end();
  Extraction done = extract("rtar-pax", tar.bytes());
  ASSERT_EQ(done.run.exitCode, 0u) << done.run.out << done.run.err;
  EXPECT_EQ(readFileBytes(done.stage / fs::u8path(longPath)), "long");
  // The truncated name from the ustar header must not appear as a second file.
  EXPECT_FALSE(fs::exists(done.stage / fs::u8path(longPath.substr(0, 99))));
  EXPECT_EQ(readFileBytes(done.stage / "App" / "sized.txt"), "four");
  EXPECT_EQ(readFileBytes(done.stage / "App" / "after.txt"), "after");
  EXPECT_TRUE(containsLine(lines(done.run.err),
                           "Skipping symlink creation on Windows: App/link -> " + std::string(150, 't')));
}

// Each archive has one defect and must end in exactly the named error, so a refusal for some other
// reason fails the test as well.
TEST(RetainedTarExtraction, RefusesHostileOrBrokenArchives) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* error;
  };
  // A valid entry without end blocks, used as the start of the archive whose next header is cut
  // short at 300 of 512 bytes.
  const std::string fine = TarBuilder().file("App/x", "x").bytes();
  // Several archives carry `end()` so that the named defect is the only one; the others are
  // refused before their missing end could matter. "C:evil.txt" counts as leaving the stage, while
  // a colon further on in a name is an invalid path. In "00000000089" the digits 8 and 9 are not
  // octal. 70000 exceeds 65536 and is refused on the declared size alone, as no data follows. "12
  // path=App\n" is a well-formed record of 12 bytes, so only the missing entry is wrong there.
  const std::vector<Case> cases = {
      {"backslash root", TarBuilder().file("\\evil.txt", "x").bytes(), "PathTraversal"},
      {"slash root", TarBuilder().file("/evil.txt", "x").bytes(), "PathTraversal"},
      {"drive", TarBuilder().file("C:evil.txt", "x").bytes(), "PathTraversal"},
      {"dotdot", TarBuilder().file("App/../../evil.txt", "x").bytes(), "PathTraversal"},
      {"dotdot backslash", TarBuilder().dir("App\\..\\..\\up", 0644).bytes(), "PathTraversal"},
      {"dotdot in prefix",
       TarBuilder().header({.name = "x", .size = 0, .prefix = ".."}).bytes(), "PathTraversal"},
      {"dotdot symlink", TarBuilder().entry({.name = "../l", .typeflag = '2'}, "t").bytes(), "PathTraversal"},
      {"gnu long name", TarBuilder().header({.name = "././@LongLink", .typeflag = 'L', .size = 3})
                            .data("abc").bytes(), "TarUnsupportedFileType"},
      {"file without a name",
       TarBuilder().header({.name = "", .typeflag = '\0', .size = 1, .magic = TarMagic::none})
           .data("x").bytes(),
       "InvalidArchivePath"},
      {"file name ending in a separator", TarBuilder().file("App/x/", "x").bytes(),
       "InvalidArchivePath"},
      // A name holding ':' would be an alternate data stream of a file in the stage.
      {"file name holding a colon", TarBuilder().file("App/a:b", "x").end().bytes(), "InvalidArchivePath"},
      {"folder name holding a colon", TarBuilder().dir("App/a:b/", 0644).end().bytes(), "InvalidArchivePath"},
      {"colon in a pax path",
       TarBuilder().pax('x', TarBuilder::record("path", "App/sub/x:y")).file("App/x", "x").end().bytes(), "InvalidArchivePath"},
      {"reserved device name", TarBuilder().file("App\\con.txt", "x").end().bytes(), "InvalidArchivePath"},
      {"hard link", TarBuilder().header({.name = "App/h", .typeflag = '1'}).bytes(),
       "TarUnsupportedFileType"},
      {"short header", fine + std::string(300, 'z'), "UnexpectedEndOfStream"},
      {"short data", TarBuilder().header({.name = "App/x", .size = 2000}).raw("abc").bytes(),
       "UnexpectedEndOfStream"},
      {"short link text", TarBuilder().header({.name = "App/l", .typeflag = '2', .size = 40})
                              .raw("abc").bytes(), "UnexpectedEndOfStream"},
      {"size not octal", TarBuilder().header({.name = "App/x", .sizeField = "00000000089"}).bytes(),
       "InvalidTarNumber"},
      {"extended header above 64 KiB",
       TarBuilder().header({.name = "p", .typeflag = 'x', .size = 70000}).bytes(), "TarExtensionTooLarge"},
      {"malformed pax record",
       TarBuilder().header({.name = "p", .typeflag = 'x', .size = 5000})
           .data(std::string(5000, 'p')).file("App/x", "x").end().bytes(), "InvalidPaxRecord"},
      {"cut at a header boundary", TarBuilder().dir("App/", 0644).file("App/x", "x").bytes(),
       "TruncatedTar"},
      {"one end block only", TarBuilder().file("App/x", "x").zeros(512).bytes(), "TruncatedTar"},
      {"a block after the first end block",
       TarBuilder().file("App/x", "x").zeros(512).file("App/y", "y").end().bytes(),
       "InvalidTarTrailer"},
      {"extended header without its entry",
       TarBuilder().header({.name = "p", .typeflag = 'x', .size = 12}).data("12 path=App\n").end().bytes(),
       "TruncatedTar"},
      {"folder with data",
       TarBuilder().header({.name = "App/", .typeflag = '5', .size = 512}).raw(TarBuilder().file("App/x", "x").bytes())
           .end().bytes(), "InvalidTarSize"},
  };
  for (const Case& c : cases) {
    Extraction result = extract("rtar-bad", c.bytes);
    EXPECT_EQ(result.run.exitCode, 1u) << c.label;
    // The whole of standard output is compared, so a stray "ok" or a second message would fail
    // too.
    EXPECT_EQ(result.run.out, std::string("error: ") + c.error + "\n") << c.label;
  }
  // Nothing is created outside the stage.
  Extraction traversal = extract("rtar-escape", cases[3].bytes);
  // `cases[3]` is the "dotdot" archive, so a case inserted before it must move this index. From
  // the stage, "App/../../evil.txt" leads to the folder above, which is where the file would
  // appear.
  EXPECT_FALSE(fs::exists(traversal.stage.parent_path() / "evil.txt"));
  // A refused name is refused before anything of its entry is made.
  Extraction colon = extract("rtar-colon", TarBuilder().file("App/sub/a:b", "x").end().bytes());
  // An empty stage means that not even the parent folder "App/sub" was made before the name was
  // refused.
  EXPECT_TRUE(fs::is_empty(colon.stage));
}

// Two ways to the same obstacle: a folder entry of its own, and a parent folder that a file entry
// needs. Each has its own message.
TEST(RetainedTarExtraction, ReportsAFolderThatCannotBeCreated) {
  // A file stands where the folder must go.
  TarBuilder tar;
  tar.file("App", "file").dir("App/sub/", 0644);
  Extraction result = extract("rtar-dirfail", tar.bytes());
  EXPECT_EQ(result.run.exitCode, 1u);
  const auto err = lines(result.run.err);
  // Calling `back()` on an empty vector is undefined, so the test has to stop here if nothing was
  // printed.
  ASSERT_FALSE(err.empty());
  // `rfind` with position 0 finds the text only at the very start. What follows "error." is left
  // open, so the test does not depend on which error the system reports.
  EXPECT_EQ(err.back().rfind("ERROR: Failed to create directory 'App/sub/': error.", 0), 0u)
      << result.run.err;

  TarBuilder nested;
  // The message names the missing parent "App/bin" and not the file "App/bin/x", because the
  // parent fails first.
  nested.file("App", "file").file("App/bin/x", "x");
  Extraction parent = extract("rtar-parentfail", nested.bytes());
  EXPECT_EQ(parent.run.exitCode, 1u);
  const auto perr = lines(parent.run.err);
  ASSERT_FALSE(perr.empty());
  EXPECT_EQ(perr.back().rfind("ERROR: Failed to create parent dir 'App/bin': error.", 0), 0u)
      << parent.run.err;
}

// A folder under the tar's name and a path where nothing exists must give different errors, so the
// two situations can be told apart.
TEST(RetainedTarExtraction, RefusesAPayloadThatIsNotARegularFile) {
  const fs::path dir = makeScratchDir("rtar-notfile");
  fs::create_directory(dir / "abc123.tar");
  fs::create_directory(dir / "stage");
  RunResult run = runProgram(binDir() / "retained-tar-tool.exe",
                             {(dir / "abc123.tar").wstring(), (dir / "stage").wstring()});
  EXPECT_EQ(run.out, "error: Streaming\n");
  RunResult missing = runProgram(binDir() / "retained-tar-tool.exe",
                                 {(dir / "none.tar").wstring(), (dir / "stage").wstring()});
  EXPECT_EQ(missing.out, "error: FileNotFound\n");
}

}  // namespace
}  // namespace hm::test
