/*
 * Builds tar archives in memory, unpacks them into an in-memory stage and checks the recipe, the
 * staged files or the error that results. Archive bytes go through stage.extract, which unpacks
 * and records, or through extractArchiveRecordingRecipe with a null target, which only records;
 * stage.rebuild then has to turn the recipe back into the same bytes. Table-driven extraction
 * tests make a new stage for every case, so files or injected failures from one case cannot reach
 * the next. Errors are mostly compared by name, which keeps a failed check readable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "extractor/archive/tar_extractor.h"
#include "extractor/archive/tar_format.h"
#include "extractor/foundation/sha256.h"
#include "tests/archive/archive_test_helpers.h"
#include "tests/support/tar_builder.h"

namespace hm {
namespace {

using test::MemoryStage;
using test::TarBuilder;

// value() is taken without a check, so a failed hash ends the calling test instead of being
// compared as a digest.
std::string hexOf(std::string_view bytes) { return sha256Hex(bytes).value(); }

// Covers both encodings of a numeric header field: octal text, and base-256, which the top bit of
// the first byte announces and which holds a big-endian number.
TEST(TarNumber, Table) {
  struct Case {
    // Held as a string so that it can contain NUL bytes. A plain literal converts only up to its
    // first NUL, so fields with NULs that matter are built with an explicit length.
    std::string field;
    // Empty means the field must be refused, with the error below.
    std::optional<std::uint64_t> value;
    Error error = Error::InvalidTarNumber;
  };
  // Worked values: "+7_7" is octal 77, so 63, since an underscore may stand between digits but not
  // at either end. Bytes 80 00 00 01 00 give 1 * 256 = 256. Twenty-two sevens need 66 bits and
  // count as an invalid number, while a base-256 value of 2^64 is reported as Overflow; the last
  // row, 2^64 - 1, is the greatest value that fits.
  const std::vector<Case> cases = {
      {"0000644\0", 0644},
      {std::string(" 17 \0\0", 6), 017},
      {std::string(8, '\0'), 0},
      {"+7_7", 077},
      {"1 2", std::nullopt},
      {"8", std::nullopt},
      {"_7", std::nullopt},
      {"7_", std::nullopt},
      {"7777777777777777777777", std::nullopt},  // beyond 64 bits
      {std::string("\x80\x00\x00\x01\x00", 5), 256},
      {std::string("\xC0\x00", 2), std::nullopt},  // negative base-256
      {std::string("\x80\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10), std::nullopt, Error::Overflow},
      {std::string("\x80\x00\xff\xff\xff\xff\xff\xff\xff\xff", 10), UINT64_MAX},
  };
  for (const Case& c : cases) {
    auto got = parseTarNumber(c.field);
    if (c.value) {
      // ASSERT leaves the test here, since the next check dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.field;
      EXPECT_EQ(*got, *c.value) << c.field;
    } else {
      ASSERT_FALSE(got.has_value()) << c.field;
      EXPECT_EQ(got.error(), c.error) << c.field;
    }
  }
}

// Follows one archive with every accepted kind of entry through unpacking, rebuilding and
// recording. The folder App/data/ has no entry of its own and must be created because a file lies
// below it.
TEST(TarExtraction, UnpacksRecordsAndRebuildsAnArchive) {
  // 70,000 is not a multiple of 512, so the content ends inside its 137th block and the padding
  // after it has to be reproduced on rebuilding.
  std::string big(70000, 'q');
  TarBuilder tar;
  tar.dir("App/")
      .dir("App/bin/")
      .file("App/bin/a.exe", "hello", 0755)
      .file("App/empty.txt", "")
      .file("App/data/big.bin", big)
      .symlink("App/bin/link", "a.exe")
      .hardlink("App/bin/h.exe", "App/bin/a.exe")
      .end()
      .zeros(10240);  // trailing zeros are part of the archive
  MemoryStage stage;
  auto recipe = stage.extract(tar.bytes());
  ASSERT_TRUE(recipe.has_value()) << errorName(recipe.error());
  const Recipe& r = recipe->recipe;
  EXPECT_EQ(r.root, "App");
  EXPECT_EQ(r.root_mode, 0755u);
  // Size and hash cover the whole stream, including the zeros after the two end blocks.
  EXPECT_EQ(r.archive_size, tar.bytes().size());
  EXPECT_EQ(r.archive_sha256, hexOf(tar.bytes()));
  // Six entries for seven archive members: the root folder is kept in root and root_mode, not in
  // the list. The implied folder App/data adds none either.
  ASSERT_EQ(r.entries.size(), 6u);
  EXPECT_EQ(r.entries[1].path, "bin/a.exe");
  EXPECT_EQ(r.entries[1].mode, 0755u);
  // The optional holds a view of the temporary string hexOf returns. That string lives until the
  // comparison is over, so the call must stay inside the macro and the view must not be stored.
  EXPECT_EQ(r.entries[1].sha256, std::optional<std::string_view>(hexOf("hello")));
  // The offset is that of the content, not of the header: App/ takes block 0, App/bin/ block 1 and
  // the header of a.exe block 2, so "hello" starts at 3 * 512 = 1536.
  EXPECT_EQ(r.entries[1].tar_offset, 3 * 512u);
  // The target is stored relative to the root: "App/bin/a.exe" in the archive becomes "bin/a.exe",
  // in the same form as the entry paths.
  EXPECT_EQ(r.entries[5].link_target, std::optional<std::string_view>("bin/a.exe"));
  // Spans alternate, literal first and last.
  ASSERT_EQ(r.spans.size(), 7u);
  // Seven spans are four literals around three file contents, so the empty file has a span of its
  // own and the alternation holds without a special case.
  for (std::size_t i = 0; i < r.spans.size(); ++i) EXPECT_EQ(r.spans[i].literal_hex.has_value(), i % 2 == 0);

  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\bin\\a.exe"), std::optional<std::string>("hello"));
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\data\\big.bin"), std::optional<std::string>(big));
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\empty.txt"), std::optional<std::string>(""));
  // A hard link must be the same file as its target; a copy with equal content would not do.
  EXPECT_TRUE(stage.fs.sameFile("C:\\stage\\App\\bin\\h.exe", "C:\\stage\\App\\bin\\a.exe"));
  EXPECT_EQ(stage.fs.kindOf("C:\\stage\\App\\bin\\link"), std::optional<FileKind>(FileKind::symlink));
  stage.expectNothingOutside("good archive");

  auto rebuilt = stage.rebuild(r, "App");
  ASSERT_TRUE(rebuilt.has_value()) << errorName(rebuilt.error());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both archives, tens of kilobytes of
  // binary data, on a mismatch.
  EXPECT_TRUE(*rebuilt == tar.bytes());

  // Recording alone gives the same recipe and touches nothing.
  MemoryReader reader(tar.bytes());
  auto recorded = extractArchiveRecordingRecipe(reader, tar.bytes().size(), nullptr);
  ASSERT_TRUE(recorded.has_value()) << errorName(recorded.error());
  // Comparing the JSON text covers every field that is written out, without a field-by-field
  // comparison here.
  EXPECT_EQ(recipeJsonText(recorded->recipe).value(), recipeJsonText(r).value());
}

// One way of giving an entry its name, with the path the recipe must show for it. The expected
// path leaves out the root folder, which is App in every case.
struct NameCase {
  const char* what;
  TarBuilder tar;
  std::string expectPath;  // of the one entry below the root
  // Left empty when the case makes no claim about a link target.
  std::string expectLink = {};
};

// The name can come from the header, a ustar prefix, a pax record or a GNU long-name entry. Where
// an extension supplies it, the header says "ignored" or "x", so using the header's name would
// show up as a wrong path.
TEST(TarExtraction, EntryNamesFromHeadersAndExtensions) {
  // 275 bytes, which no ustar header can hold: "App/" and the 150 letters fit the 155-byte prefix,
  // but the last part has 120 bytes and the name field only 100.
  std::string longName = "App/" + std::string(150, 'n') + "/" + std::string(120, 'f');
  std::vector<NameCase> cases;
  cases.push_back({"leading ./", TarBuilder().dir("./App/").file("././App/x", "1").end(), "x"});
  // Prefix and name are joined with a slash: "App/sub" and "x" give App/sub/x, so the root comes
  // from the prefix alone.
  cases.push_back({"ustar prefix",
                   TarBuilder().entry({.name = "x", .prefix = "App/sub"}, "1").end(), "sub/x"});
  cases.push_back({"GNU magic ignores the prefix",
                   TarBuilder().entry({.name = "App/x", .prefix = "zzz", .magic = test::TarMagic::gnu}, "1").end(), "x"});
  cases.push_back({"pax path",
                   TarBuilder().pax('x', TarBuilder::record("path", longName)).file("ignored", "1").end(),
                   longName.substr(4)});
  // The name ends at the NUL; the newline after it must not become part of the path.
  cases.push_back({"GNU long name with NUL and newline",
                   TarBuilder().gnuLong('L', longName + std::string("\0\n", 2)).file("ignored", "1").end(),
                   longName.substr(4)});
  cases.push_back({"global path", TarBuilder().pax('g', TarBuilder::record("path", "App/g")).file("x", "1").end(),
                   "g"});
  cases.push_back({"contiguous file",
                   TarBuilder().entry({.name = "App/c", .typeflag = '7'}, "1").end(), "c"});
  // The header field reads as octal 77, which is 63 bytes, while the pax record gives the size in
  // decimal as 1, the length of the content that follows.
  cases.push_back({"pax size overrides the header",
                   TarBuilder().pax('x', TarBuilder::record("size", "1"))
                       .entry({.name = "App/s", .typeflag = '0', .sizeField = "77"}, "1").end(), "s"});
  // Both the file name and the link target are too long for a 100-byte field. The K entry replaces
  // the target "ignored" of the hard link, which would otherwise name a path outside App.
  cases.push_back({"long link name for a hard link",
                   TarBuilder().gnuLong('L', "App/" + std::string(120, 't')).file("ignored", "1")
                       .gnuLong('K', "App/" + std::string(120, 't'))
                       .hardlink("App/h", "ignored").end(),
                   std::string(120, 't')});
  // GNU tar archiving "./App" writes the link's target name with "./" too.
  cases.push_back({"hard link named with ./",
                   TarBuilder().dir("./App/").hardlink("./App/h", "./App/x").file("./App/x", "1").end(), "h", "x"});
  for (NameCase& c : cases) {
    MemoryStage stage;
    auto recipe = stage.extract(c.tar.bytes());
    ASSERT_TRUE(recipe.has_value()) << c.what << ": " << errorName(recipe.error());
    // Protects the entries[0] accesses below.
    ASSERT_FALSE(recipe->recipe.entries.empty()) << c.what;
    EXPECT_EQ(recipe->recipe.entries[0].path, c.expectPath) << c.what;
    // Only the last case sets this. Its link stands before the file it names, so a target cannot
    // be required to exist at the moment the link entry is read.
    if (!c.expectLink.empty()) {
      EXPECT_EQ(recipe->recipe.entries[0].link_target, std::optional<std::string_view>(c.expectLink)) << c.what;
    }
    auto rebuilt = stage.rebuild(recipe->recipe, "App");
    ASSERT_TRUE(rebuilt.has_value()) << c.what;
    // The recipe shows cleaned-up paths such as "x" for "././App/x", yet the rebuilt archive must
    // have the original spelling, so the header bytes have to be kept as they were.
    EXPECT_TRUE(*rebuilt == c.tar.bytes()) << c.what;
  }
}

// An archive with only a root entry is valid: no entries, and one literal span for all its bytes.
// Without a root entry the root takes its name from the paths and gets mode 0755.
TEST(TarExtraction, RootEntryOnlyAndImplicitRoot) {
  MemoryStage onlyRoot;
  auto recipe = onlyRoot.extract(TarBuilder().dir("App/", 0700).end().bytes());
  ASSERT_TRUE(recipe.has_value());
  EXPECT_TRUE(recipe->recipe.entries.empty());
  EXPECT_EQ(recipe->recipe.spans.size(), 1u);
  EXPECT_EQ(recipe->recipe.root_mode, 0700u);

  MemoryStage implicit;
  recipe = implicit.extract(TarBuilder().file("App/deep/er/x", "1").end().bytes());
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->recipe.root_mode, 0755u);
  EXPECT_EQ(implicit.fs.fileContent("C:\\stage\\App\\deep\\er\\x"), std::optional<std::string>("1"));
}

// With an expected size, the archive must end exactly there; without one, it runs to the end of
// the stream. Either length must be a whole number of 512-byte blocks.
TEST(TarExtraction, ExpectedSizeAndTrailingBytes) {
  // One header block, one content block and two end blocks: 4 * 512.
  const std::string tar = TarBuilder().file("App/x", "1").end().bytes();  // 2048 bytes
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> expected;
    // False records with a null target instead of unpacking, which then leaves bytes after the
    // expected size unread.
    bool withTarget;
    std::optional<Error> error;
  };
  // Size faults are told apart by their cause. 512 is too small for the two end blocks and 2050 is
  // not a multiple of 512, so both are invalid sizes; 1024 is well formed but stops before the end
  // blocks, so it counts as truncated. Likewise 100 extra zeros make 2148 bytes, an invalid size,
  // while 511 zeros and an "x" fill a whole block that is not zero, an invalid trailer.
  const std::vector<Case> cases = {
      {"exact expected size", tar, tar.size(), true, std::nullopt},
      {"zeros up to the expected size", tar + std::string(1024, '\0'), tar.size() + 1024, true, std::nullopt},
      {"expected size past the stream", tar, tar.size() + 512, true, Error::TruncatedTar},
      {"a byte past the expected size", tar + "x", tar.size(), true, Error::InvalidTarTrailer},
      {"recording looks no further", tar + "x", tar.size(), false, std::nullopt},
      {"expected size below 1024", tar, 512, true, Error::InvalidTarSize},
      {"expected size not whole blocks", tar, 2050, true, Error::InvalidTarSize},
      {"expected size before the end blocks", tar, 1024, true, Error::TruncatedTar},
      {"zeros not whole blocks", tar + std::string(100, '\0'), std::nullopt, true, Error::InvalidTarSize},
      {"garbage after the end", tar + std::string(511, '\0') + "x", std::nullopt, true, Error::InvalidTarTrailer},
  };
  for (const Case& c : cases) {
    MemoryStage stage;
    // A Result needs a value or an error from the start; both branches below replace this one.
    Result<ParsedRecipe> got = fail(Error::Unexpected);
    if (c.withTarget) {
      got = stage.extract(c.bytes, c.expected);
    } else {
      MemoryReader reader(c.bytes);
      got = extractArchiveRecordingRecipe(reader, c.expected, nullptr);
    }
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(errorName(got.error()), errorName(*c.error)) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << errorName(got.error());
      // In the recording case with an extra byte this is 2048, the expected size, although the
      // stream holds 2049.
      EXPECT_EQ(got->recipe.archive_size, c.expected.value_or(c.bytes.size())) << c.what;
    }
  }
}

// `tar` with `bytes` written at `fieldOffset` of the header block at `headerOffset`, and
// that header's checksum made right again.
std::string patchHeader(std::string tar, std::size_t headerOffset, std::size_t fieldOffset,
                        std::string_view bytes) {
  // Replaces as many bytes as it inserts, so all later offsets stay valid.
  tar.replace(headerOffset + fieldOffset, bytes.size(), bytes);
  // The checksum is defined over the header with its own eight bytes taken as spaces, so they are
  // blanked before summing.
  tar.replace(headerOffset + 148, 8, 8, ' ');
  unsigned sum = 0;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be subtracted.
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[headerOffset + i]);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  // Writes six octal digits and the NUL, leaving the eighth byte a space. Six digits suffice,
  // since the greatest sum, 512 * 255, is 377000 in octal.
  tar.replace(headerOffset + 148, 7, checksum, 7);
  return tar;
}

struct HostileCase {
  const char* what;
  std::string bytes;
  Error error;
};

// Each archive has one fault and must give the error for that fault, with nothing written outside
// the stage even if extraction had already begun.
TEST(TarExtraction, HostileArchivesFailCleanlyInsideTheStage) {
  // 2560 bytes: the header of App/ at 0, the header of App/x at 512, its content at 1024 and the
  // end blocks from 1536. The offsets used below depend on this layout.
  const std::string good = TarBuilder().dir("App/").file("App/x", "12345").end().bytes();
  std::string badSecondEnd = good;
  badSecondEnd[badSecondEnd.size() - 1] = 1;
  std::string badChecksumField = good;
  // Sets the checksum field of the second header to digits split by a space, so reading the number
  // fails before any sum is compared. patchHeader cannot make this case, as it writes a valid
  // checksum into that field.
  badChecksumField.replace(512 + 148, 8, std::string("12 34\0 \0", 8));
  // A first byte of 0xff marks base-256 with the sign bit set, so the size is negative.
  test::TarHeader negativeSize{.name = "App/n", .sizeField = std::string("\xff\0\0\0\0\0\0\0\0\0\0\x01", 12)};
  // Some numbers: cutting at 1027 leaves 3 of the 5 content bytes, and cutting at 700 leaves 188
  // bytes of the second header. "9 path=ab" is nine bytes long as declared but ends in "b" where
  // the newline belongs; "3 x\n" declares three bytes and so stops short of its newline. The long
  // name of 65,537 bytes is one more than 64 KiB.
  std::vector<HostileCase> cases = {
      {"second root", TarBuilder().file("App/x", "1").file("Other/y", "2").end().bytes(), Error::MultipleArchiveRoots},
      {"file beside the root", TarBuilder().dir("App/").file("x", "1").end().bytes(), Error::MultipleArchiveRoots},
      {"dot-dot name", TarBuilder().dir("App/").file("App/../x", "1").end().bytes(), Error::InvalidArchivePath},
      {"absolute name", TarBuilder().file("/App/x", "1").end().bytes(), Error::InvalidArchivePath},
      {"drive name", TarBuilder().dir("App/").file("App/C:x", "1").end().bytes(), Error::InvalidArchivePath},
      {"pax path climbing out",
       TarBuilder().dir("App/").pax('x', TarBuilder::record("path", "App/../../x")).file("App/y", "1").end().bytes(),
       Error::InvalidArchivePath},
      {"symlink climbing out", TarBuilder().dir("App/").symlink("App/l", "../x").end().bytes(), Error::InvalidLinkTarget},
      {"absolute symlink", TarBuilder().dir("App/").symlink("App/l", "/etc").end().bytes(), Error::InvalidLinkTarget},
      {"symlink climbing with backslashes",
       TarBuilder().dir("App/").symlink("App/d/l", "..\\..\\x").end().bytes(), Error::InvalidLinkTarget},
      {"hard link into another root",
       TarBuilder().file("App/x", "1").hardlink("App/h", "Other/x").end().bytes(), Error::InvalidLinkTarget},
      {"hard link to a missing file",
       TarBuilder().file("App/x", "1").hardlink("App/h", "App/none").end().bytes(), Error::InvalidLinkTarget},
      {"bad checksum", TarBuilder().entry({.name = "App/x", .checksumDelta = 1}, "1").end().bytes(),
       Error::InvalidTarChecksum},
      {"GNU sparse file", TarBuilder().entry({.name = "App/s", .typeflag = 'S'}).end().bytes(), Error::UnsupportedTarType},
      {"pax sparse record",
       TarBuilder().pax('x', TarBuilder::record("GNU.sparse.major", "1")).file("App/s", "1").end().bytes(),
       Error::UnsupportedTarType},
      {"character device", TarBuilder().entry({.name = "App/c", .typeflag = '3'}).end().bytes(), Error::UnsupportedTarType},
      {"block device", TarBuilder().entry({.name = "App/b", .typeflag = '4'}).end().bytes(), Error::UnsupportedTarType},
      {"fifo", TarBuilder().entry({.name = "App/f", .typeflag = '6'}).end().bytes(), Error::UnsupportedTarType},
      {"folder with a size", TarBuilder().entry({.name = "App/d/", .typeflag = '5', .size = 512}).end().bytes(),
       Error::InvalidTarSize},
      {"root that is a file", TarBuilder().file("App", "1").end().bytes(), Error::InvalidArchiveRoot},
      {"truncated in content", good.substr(0, 1024 + 3), Error::TruncatedTar},
      {"truncated in a header", good.substr(0, 700), Error::TruncatedTar},
      {"no end blocks", good.substr(0, good.size() - 1024), Error::TruncatedTar},
      {"one end block", good.substr(0, good.size() - 512), Error::TruncatedTar},
      {"second end block not zero", badSecondEnd, Error::InvalidTarTrailer},
      {"empty stream", "", Error::TruncatedTar},
      {"only end blocks", std::string(1024, '\0'), Error::TruncatedTar},
      {"long name right before the end", TarBuilder().dir("App/").gnuLong('L', "App/x").end().bytes(),
       Error::TruncatedTar},
      {"extension over 64 KiB", TarBuilder().dir("App/").gnuLong('L', std::string(65537, 'a')).end().bytes(),
       Error::TarExtensionTooLarge},
      {"pax record without newline", TarBuilder().dir("App/").pax('x', "9 path=ab").file("App/x", "1").end().bytes(),
       Error::InvalidPaxRecord},
      {"pax record too short", TarBuilder().dir("App/").pax('x', "3 x\n").file("App/x", "1").end().bytes(),
       Error::InvalidPaxRecord},
      {"pax size not a number",
       TarBuilder().dir("App/").pax('x', TarBuilder::record("size", "1k")).file("App/x", "1").end().bytes(),
       Error::InvalidPaxRecord},
      {"negative base-256 size", TarBuilder().dir("App/").entry(negativeSize).end().bytes(), Error::InvalidTarNumber},
      {"bad octal size", TarBuilder().dir("App/").entry({.name = "App/o", .sizeField = "12a"}).end().bytes(),
       Error::InvalidTarNumber},
      {"mode field not a number", patchHeader(good, 512, 100, std::string("0 644  \0", 8)), Error::InvalidTarNumber},
      {"checksum field not a number", badChecksumField, Error::InvalidTarNumber},
      {"same file twice", TarBuilder().file("App/x", "1").file("App/x", "2").end().bytes(), Error::DuplicateArchivePath},
      {"file below a symlink",
       TarBuilder().dir("App/").symlink("App/d", "sub").file("App/d/x", "1").end().bytes(),
       Error::NonDirectoryArchiveAncestor},
      {"case-only duplicate", TarBuilder().dir("App/d/").dir("App/D/").end().bytes(), Error::DuplicateArchivePath},
  };
  for (const HostileCase& c : cases) {
    MemoryStage stage;
    auto got = stage.extract(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(errorName(got.error()), errorName(c.error)) << c.what;
    stage.expectNothingOutside(c.what);
  }
}

// Paths that Windows takes for one file or folder (letter case folded as the file system
// folds it, over the entries and the folders above them) are refused by name before the
// later entry writes anything, unpacking or only recording.
TEST(TarExtraction, PathsThatNameOneFileOnWindowsAreRefusedBeforeWriting) {
  struct Case {
    const char* what;
    TarBuilder tar;
    // Relative to C:\stage, with backslashes, in the spelling the archive used first.
    std::string folder;              // below the stage: what the first spelling made
    // The later entry must be missing here, which shows that it was refused before it wrote.
    std::vector<std::string> names;  // all that folder holds afterwards
    Error error = Error::DuplicateArchivePath;
  };
  std::vector<Case> cases;
  // Neither folder has an entry, so the clash between Lib and lib can be found only by also
  // tracking the folders that file paths imply.
  cases.push_back({"two folders implied by file paths only",
                   TarBuilder().file("App/Resources/Lib/x.txt", "1").file("App/Resources/lib/y.txt", "2").end(),
                   "App\\Resources\\Lib", {"x.txt"}});
  cases.push_back({"a folder entry and a file below its other spelling",
                   TarBuilder().dir("App/").dir("App/sub/").file("App/SUB/f", "1").end(), "App\\sub", {}});
  cases.push_back({"a folder entry after files below its other spelling",
                   TarBuilder().file("App/lib/x", "1").dir("App/LIB/").end(), "App\\lib", {"x"}});
  // The names are UTF-8 for U+00C4 and U+00E4, upper and lower case of one letter, so folding only
  // ASCII letters would miss the clash. A hex escape runs on through every hex digit that follows,
  // so a name continuing with a digit or a letter from a to f needs the literal split there.
  cases.push_back({"two folder entries apart only outside A-Z",
                   TarBuilder().dir("App/").dir("App/\xC3\x84/").dir("App/\xC3\xA4/").end(), "App", {"\xC3\x84"}});
  cases.push_back({"two files apart only outside A-Z",
                   TarBuilder().file("App/\xC3\x89.txt", "1").file("App/\xC3\xA9.txt", "2").end(), "App",
                   {"\xC3\x89.txt"}});
  cases.push_back({"Greek folders", TarBuilder().file("App/\xCF\x83/x", "1").file("App/\xCE\xA3/y", "2").end(),
                   "App\\\xCF\x83", {"x"}});
  cases.push_back({"Cyrillic folders",
                   TarBuilder().file("App/\xD0\xB4/x", "1").file("App/\xD0\x94/y", "2").end(), "App\\\xD0\xB4", {"x"}});
  // The kinds differ as well as the case: D would be a file where d is already a folder, and this
  // is reported as an ancestor error, not as a duplicate.
  cases.push_back({"a file spelled as an implied folder otherwise",
                   TarBuilder().file("App/d/x", "1").file("App/D", "2").end(), "App", {"d"},
                   Error::NonDirectoryArchiveAncestor});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStage stage;
    auto got = stage.extract(c.tar.bytes());
    EXPECT_EQ(test::outcome(got), errorName(c.error));
    EXPECT_EQ(stage.fs.namesIn("C:\\stage\\" + c.folder), c.names);
    stage.expectNothingOutside(c.what);
    MemoryReader reader(c.tar.bytes());
    // Recording has no file system to detect the clash, so this verdict must come from comparing
    // the names alone.
    EXPECT_EQ(test::outcome(extractArchiveRecordingRecipe(reader, std::nullopt, nullptr)), errorName(c.error));
  }
}

// One spelling met again, as entry or as folder, is one path; letters Windows does not
// fold to each other are two names. Such archives unpack and verify.
TEST(TarExtraction, OneSpellingAgainAndLettersWindowsKeepsApartAreAccepted) {
  // App/a is first implied by a file and then listed, App/b is listed first and then implied, so
  // both orders are covered. The letter pairs look related but are separate names: final sigma and
  // capital sigma, dotless i and capital I.
  TarBuilder tar;
  tar.file("App/a/x", "1")
      .dir("App/a/")
      .dir("App/b/")
      .file("App/b/c/y", "2")
      .file("App/\xCF\x82", "final sigma")  // U+03C2: Windows folds it to nothing else
      .file("App/\xCE\xA3", "capital sigma")
      .file("App/\xC4\xB1", "dotless i")
      .file("App/I", "capital I")
      .end();
  MemoryStage stage;
  auto recipe = stage.extract(tar.bytes());
  ASSERT_TRUE(recipe.has_value()) << errorName(recipe.error());
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\\xCF\x82"), std::optional<std::string>("final sigma"));
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\\xCE\xA3"), std::optional<std::string>("capital sigma"));
  auto root = stage.fs.openDirectory(stage.stage, "App");
  ASSERT_TRUE(root.has_value());
  // EXPECT, not ASSERT, so that the handle is closed below even when verification fails.
  EXPECT_EQ(test::outcome(verifyStagedTree(stage.fs, recipe->recipe, *root)), "ok");
  stage.fs.close(*root);
}

TEST(TarExtraction, FileSystemFailuresEndTheExtraction) {
  // Files are flushed to disk and closed in the background: a failure there still fails
  // the extraction, and no handle is left open whichever step failed.
  TarBuilder tar;
  tar.dir("App/");
  // The files are spread over d0, d1 and d2, folders that exist only through these paths, so
  // makeDirectory is needed in the middle of the extraction. Sizes run from 1000 to 1039 bytes.
  for (int i = 0; i < 40; ++i) tar.file("App/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(1000 + i, 'x'));
  tar.file("App/big", std::string(200000, 'b')).end();
  struct Case {
    test::FsOp op;
    int skip;
    Error error;
  };
  // A skip has to stay below the number of such calls, or the failure never happens and the test
  // fails. With 41 files in the archive, a flush skip of 39 still hits, close to the end of the
  // run.
  const std::vector<Case> cases = {
      {test::FsOp::flush, 0, Error::NoSpaceLeft},
      {test::FsOp::flush, 39, Error::DiskQuota},
      {test::FsOp::write, 7, Error::NoSpaceLeft},
      {test::FsOp::createFile, 12, Error::AccessDenied},
      {test::FsOp::makeDirectory, 2, Error::AccessDenied},
  };
  for (const Case& c : cases) {
    MemoryStage stage;
    stage.fs.injectFailure(c.op, c.error, c.skip);
    auto got = stage.extract(tar.bytes());
    ASSERT_FALSE(got.has_value()) << static_cast<int>(c.op);
    EXPECT_EQ(errorName(got.error()), errorName(c.error)) << static_cast<int>(c.op);
    stage.expectNothingOutside("file-system failure");
  }
}

TEST(TarExtraction, AFailingFileComesBeforeALaterFaultOfTheArchive) {
  // Files are finished on helper threads while reading goes on; a file that failed is
  // still the result when the archive turns out to be broken further on.
  TarBuilder tar;
  tar.dir("App/");
  for (int i = 0; i < 40; ++i) tar.file("App/f" + std::to_string(i), std::string(3000 + i, 'x'));
  // The checksum is off by one in the entry after the 40 good files, so reading stops only once
  // all of them have been handed over.
  tar.entry({.name = "App/broken", .checksumDelta = 1}, "1").end();
  struct Case {
    std::optional<test::FsOp> op;
    int skip;
    Error error;
  };
  // The first case injects nothing and shows that the archive's own error is reported when all
  // files succeed. In the others the file error must win, even for the last of the 40 flushes, so
  // extraction has to wait for pending files before it settles on a result.
  const std::vector<Case> cases = {
      {std::nullopt, 0, Error::InvalidTarChecksum},
      {test::FsOp::write, 3, Error::NoSpaceLeft},
      {test::FsOp::flush, 0, Error::DiskQuota},
      {test::FsOp::flush, 39, Error::AccessDenied},
  };
  for (const Case& c : cases) {
    MemoryStage stage;
    if (c.op) stage.fs.injectFailure(*c.op, c.error, c.skip);
    auto got = stage.extract(tar.bytes());
    ASSERT_FALSE(got.has_value()) << errorName(c.error);
    EXPECT_EQ(errorName(got.error()), errorName(c.error));
    stage.expectNothingOutside("file failure before a broken header");
  }
}

// The top-level folder must be created by the extraction itself; merging into one that is already
// there is refused, even when it is empty.
TEST(TarExtraction, ExistingTopLevelFolderIsRefusedBeforeWriting) {
  MemoryStage stage;
  stage.fs.addDirectory("C:\\stage\\App");
  auto got = stage.extract(TarBuilder().file("App/x", "1").end().bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(test::outcome(got), "PathAlreadyExists");
  EXPECT_TRUE(stage.fs.namesIn("C:\\stage\\App").empty());
}

TEST(TarExtraction, TooManyEntries) {
  TarBuilder tar;
  tar.dir("App/");
  // The bound is inclusive, so this adds 100,001 folders below the root. Their names all differ,
  // which rules out a duplicate-path error.
  for (int i = 0; i <= 100000; ++i) tar.dir("App/" + std::to_string(i) + "/");
  tar.end();
  MemoryReader reader(tar.bytes());
  // Recording without a target keeps the test from creating all these folders.
  auto got = extractArchiveRecordingRecipe(reader, std::nullopt, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(test::outcome(got), "TooManyArchiveEntries");
}

}  // namespace
}  // namespace hm
