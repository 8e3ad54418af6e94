/*
 * Checks the recipe from four sides: the JSON writer, the strict reader, the validation rules and
 * the atomic write to disk. Almost everything starts from baseRecipe, a small recipe that
 * validates, and the tables break it in one place per case, either in its JSON text or in the
 * Recipe itself, and expect one exact error. A Recipe only refers to its texts, so the strings
 * behind it must outlive it; this is why the constants are at namespace scope and many test
 * strings are static. ParsedRecipe, which the reader returns, owns its texts instead.
 */
#include <gtest/gtest.h>

#include "tests/archive/archive_test_helpers.h"

#include <string>
#include <vector>

#include "extractor/archive/recipe.h"
#include "extractor/archive/recipe_file.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

// Digests must be 64 lowercase hex digits. The two differ so that an entry's digest and the
// archive's cannot be confused in the text.
const std::string kSha(64, 'a');
const std::string kArchiveSha(64, 'b');
const std::string kHeaderHex(1024, '0');  // 512 literal bytes
// Two digits per byte for whatever follows the header and the 2-byte file: 2048 - 512 - 2 = 1534
// bytes, so 3068 digits.
const std::string kTailHex(2 * (2048 - 512 - 2), '0');

// A small valid recipe: App/ with bin/ (folder), bin/a (2-byte file), bin/h (hard link
// to bin/a) and bin/s (symbolic link to a). 2048 bytes in all.
Recipe baseRecipe() {
  // The three spans cover the archive without a gap: 512 literal bytes, 2 bytes of bin/a and 1534
  // literal bytes make 2048. A change to one size needs a matching change elsewhere, or validation
  // fails on the sum.
  Recipe r;
  r.root = "App";
  r.root_mode = 0755;
  r.archive_size = 2048;
  r.archive_sha256 = kArchiveSha;
  r.entries.push_back({.path = "bin", .kind = EntryKind::directory, .mode = 0755, .tar_offset = 512});
  // For a file, tar_offset has to equal the position where its span begins. The literal span
  // before it is 512 bytes long, hence 512.
  r.entries.push_back({.path = "bin/a", .kind = EntryKind::file, .mode = 0644, .size = 2,
                       .sha256 = kSha, .tar_offset = 512});
  // An offset equal to the archive size is still accepted; the table below shows that 4096, beyond
  // the end, is not.
  r.entries.push_back({.path = "bin/h", .kind = EntryKind::hardlink, .mode = 0644,
                       .link_target = "bin/a", .tar_offset = 2048});
  r.entries.push_back({.path = "bin/s", .kind = EntryKind::symlink, .mode = 0777,
                       .link_target = "a", .tar_offset = 2048});
  r.spans.push_back({.literal_hex = kHeaderHex, .size = 512});
  r.spans.push_back({.path = "bin/a", .size = 2});
  r.spans.push_back({.literal_hex = kTailHex, .size = 2048 - 514});
  return r;
}

// Reports a failed conversion but still returns a string, so that it can be used inside
// expressions. On failure the caller goes on with an empty text.
std::string documentOf(const Recipe& recipe) {
  auto text = recipeJsonText(recipe);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The writer does not validate: this recipe has a file span without an entry and spans that cover
// 1 of 1024 bytes, and it is still written. Fields left at their defaults appear too, such as mode
// 0755 as decimal 493, and absent optional texts become null.
TEST(RecipeDocument, WriterIsMinifiedInDeclarationOrderWithNulls) {
  Recipe r;
  r.root = "R\"\\\x01\xc3\xa9";
  r.archive_size = 1024;
  r.archive_sha256 = kArchiveSha;
  r.entries.push_back({.path = "d", .kind = EntryKind::directory, .mode = 0755, .tar_offset = 512});
  r.spans.push_back({.literal_hex = "00", .size = 1});
  r.spans.push_back({.path = "f", .size = 0});
  EXPECT_EQ(documentOf(r),
            "{\"schema_version\":1,\"root\":\"R\\\"\\\\\\u0001\xc3\xa9\",\"root_mode\":493,"
            "\"archive_size\":1024,\"archive_sha256\":\"" + kArchiveSha + "\",\"entries\":["
            "{\"path\":\"d\",\"kind\":\"directory\",\"mode\":493,\"size\":0,\"sha256\":null,"
            "\"link_target\":null,\"tar_offset\":512}],\"spans\":[{\"literal_hex\":\"00\","
            "\"path\":null,\"size\":1},{\"literal_hex\":null,\"path\":\"f\",\"size\":0}]}");
}

TEST(RecipeDocument, ReaderReturnsWhatTheWriterWrote) {
  Recipe original = baseRecipe();
  std::string text = documentOf(original);
  auto parsed = parseRecipe(text);
  ASSERT_TRUE(parsed.has_value()) << errorName(parsed.error());
  // Comparing the documents covers every written field at once; the checks after it pin down
  // single values, so that an error made alike in reading and writing would still show.
  EXPECT_EQ(documentOf(parsed->recipe), text);
  ASSERT_EQ(parsed->recipe.entries.size(), 4u);
  EXPECT_EQ(parsed->recipe.entries[2].link_target, std::optional<std::string_view>("bin/a"));
  EXPECT_EQ(parsed->recipe.entries[3].kind, EntryKind::symlink);
  EXPECT_EQ(parsed->recipe.entries[2].kind, EntryKind::hardlink);

  // The parsed recipe owns its texts: it outlives the document and survives moves.
  text.assign(text.size(), 'x');
  // Covers both move construction and move assignment. Each has to leave the recipe's views
  // pointing at text that the new owner holds, even for a short text such as "App".
  ParsedRecipe moved = std::move(*parsed);
  ParsedRecipe assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.recipe.root, "App");
  EXPECT_EQ(documentOf(assigned.recipe), documentOf(original));
}

// Describes one edit of the JSON text. Only the first match is replaced, so the searched text must
// be long enough to hit the intended place.
struct ReaderCase {
  const char* name;
  std::string from;  // replaced in the base document (first occurrence)
  std::string to;
  Error error;
};

TEST(RecipeDocument, StrictReaderTable) {
  const std::string base = documentOf(baseRecipe());
  // The closing brace in "size":2} selects the span of bin/a, since the entry's size is followed
  // by a comma. 4294967296 is 2^32, the first value too big for a 32-bit mode. Kind 4 lies just
  // past 3, the hard link, and 2.0 is refused although the integer 2 is a valid kind.
  const std::vector<ReaderCase> cases = {
      {"unknown top-level key", "{\"schema_version\":1,", "{\"schema_version\":1,\"extra\":0,", Error::UnknownField},
      {"unknown key in a span", "\"path\":null,\"size\":512}", "\"path\":null,\"size\":512,\"x\":1}", Error::UnknownField},
      {"repeated key", "\"root_mode\":493,", "\"root_mode\":493,\"root_mode\":493,", Error::DuplicateField},
      {"missing root", "\"root\":\"App\",", "", Error::MissingField},
      {"missing span size", "\"path\":\"bin/a\",\"size\":2}", "\"path\":\"bin/a\"}", Error::MissingField},
      {"missing entry kind", "\"kind\":\"directory\",", "", Error::MissingField},
      {"text for a number", "\"root_mode\":493", "\"root_mode\":\"0o755\"", Error::InvalidNumber},
      {"bool for a number", "\"root_mode\":493", "\"root_mode\":true", Error::UnexpectedToken},
      {"number for a text", "\"root\":\"App\"", "\"root\":7", Error::UnexpectedToken},
      {"null for a required text", "\"root\":\"App\"", "\"root\":null", Error::UnexpectedToken},
      {"object for the entries", "\"entries\":[", "\"entries\":{},\"x\":[", Error::UnexpectedToken},
      {"fraction", "\"root_mode\":493", "\"root_mode\":493.5", Error::InvalidNumber},
      {"mode beyond 32 bits", "\"root_mode\":493", "\"root_mode\":4294967296", Error::Overflow},
      {"negative size", "\"size\":2}", "\"size\":-2}", Error::Overflow},
      {"capitalised kind", "\"kind\":\"symlink\"", "\"kind\":\"Symlink\"", Error::InvalidEnumTag},
      {"kind number 4", "\"kind\":\"symlink\"", "\"kind\":4", Error::InvalidEnumTag},
      {"kind text 4", "\"kind\":\"symlink\"", "\"kind\":\"4\"", Error::InvalidEnumTag},
      {"kind text -0", "\"kind\":\"symlink\"", "\"kind\":\"-0\"", Error::InvalidEnumTag},
      {"kind number 2.0", "\"kind\":\"symlink\"", "\"kind\":2.0", Error::InvalidEnumTag},
      {"kind as a list", "\"kind\":\"symlink\"", "\"kind\":[]", Error::UnexpectedToken},
      {"trailing garbage", "]}", "]}x", Error::SyntaxError},
      {"single quotes", "\"root\":\"App\"", "\"root\":'App'", Error::SyntaxError},
      {"raw control byte in a text", "\"root\":\"App\"", "\"root\":\"A\x01pp\"", Error::SyntaxError},
      {"lone surrogate escape", "\"root\":\"App\"", "\"root\":\"\\ud800\"", Error::SyntaxError},
      {"uppercase sha256", kSha, std::string(64, 'A'), Error::InvalidRecipe},
  };
  for (const ReaderCase& c : cases) {
    // Edits a copy, so that the cases do not build on each other.
    std::string doc = base;
    std::size_t at = doc.find(c.from);
    // Stops with the case's name if the writer's output no longer contains the text; replace would
    // otherwise throw on a position of npos.
    ASSERT_NE(at, std::string::npos) << c.name;
    doc.replace(at, c.from.size(), c.to);
    auto parsed = parseRecipe(doc);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(errorName(parsed.error()), errorName(c.error)) << c.name;
  }
  // Cut anywhere, the document is incomplete rather than malformed.
  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, base.size() / 2, base.size() - 1}) {
    // The cuts fall at different depths: 1 leaves only the opening brace, 20 ends just after the
    // comma of "schema_version":1, and size - 1 lacks nothing but the final brace.
    auto parsed = parseRecipe(std::string_view(base).substr(0, cut));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), Error::UnexpectedEndOfInput) << cut;
  }
}

TEST(RecipeDocument, ReaderAcceptsDefaultsNumbersAsTextAndKindNumbers) {
  std::string doc = documentOf(baseRecipe());
  // The ASSERT leaves only this lambda, not the test. A text that isn't found is reported, and the
  // test then continues with the document as it was.
  auto replace = [&](std::string from, std::string to) {
    std::size_t at = doc.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
  };
  // With the key gone the reader must supply version 1 itself, which is checked below.
  replace("\"schema_version\":1,", "");
  // A number may come as decimal text: "448" is read as 448, which is 0700 in octal. The strict
  // table shows that "0o755" is not accepted.
  replace("\"root_mode\":493", "\"root_mode\":\"448\"");
  replace("\"kind\":\"symlink\"", "\"kind\":2");
  replace("\"kind\":\"hardlink\"", "\"kind\":\"3\"");  // a text written as an integer
  // An entry without "size" has size 0; surrounding white space is fine.
  replace("\"kind\":\"directory\",\"mode\":493,\"size\":0,", "\"kind\":\"directory\",\"mode\":493,");
  // Adds white space on both sides, with each of the four characters JSON allows: space, tab, line
  // feed and carriage return.
  doc = " \n" + doc + "\r\n\t ";
  auto parsed = parseRecipe(doc);
  ASSERT_TRUE(parsed.has_value()) << errorName(parsed.error());
  EXPECT_EQ(parsed->recipe.schema_version, 1u);
  EXPECT_EQ(parsed->recipe.root_mode, 448u);
  EXPECT_EQ(parsed->recipe.entries[3].kind, EntryKind::symlink);
  EXPECT_EQ(parsed->recipe.entries[2].kind, EntryKind::hardlink);
}

// The content is nothing but spaces, so a parser would call it empty at either length. Getting a
// different error for one byte more shows that the length is checked first and that the cap itself
// is allowed.
TEST(RecipeDocument, DocumentOverTheCapIsRefusedBeforeParsing) {
  std::string huge(kMaxRecipeDocumentBytes + 1, ' ');
  EXPECT_EQ(test::outcome(parseRecipe(huge)), "RecipeTooLarge");
  huge.pop_back();  // exactly the cap is read (and then found empty)
  EXPECT_EQ(test::outcome(parseRecipe(huge)), "UnexpectedEndOfInput");
}

// mutate is a plain function pointer, so its lambdas cannot capture anything. Text they put into
// the recipe must be a literal or static, because the recipe still refers to it after the lambda
// has returned.
struct ValidateCase {
  const char* name;
  void (*mutate)(Recipe&);
  Error error;
};

TEST(RecipeValidation, Table) {
  static const std::string upperHex = std::string(1024, 'F');
  // Names clash when they differ only in case, beyond A-Z too, and folders merely implied by a
  // path count as well. Hard link targets, by contrast, need the exact spelling: bin/A does not
  // find bin/a. From bin/s the target ../../x climbs first to App and then out of it, which is
  // refused.
  const std::vector<ValidateCase> cases = {
      {"schema 2", [](Recipe& r) { r.schema_version = 2; }, Error::InvalidRecipe},
      {"archive below 1024", [](Recipe& r) { r.archive_size = 512; }, Error::InvalidRecipe},
      {"archive not whole blocks", [](Recipe& r) { r.archive_size = 2049; }, Error::InvalidRecipe},
      {"uppercase archive digest",
       [](Recipe& r) { static const std::string s(64, 'B'); r.archive_sha256 = s; }, Error::InvalidRecipe},
      {"root with a slash", [](Recipe& r) { r.root = "App/x"; }, Error::InvalidRecipe},
      {"root dot-dot", [](Recipe& r) { r.root = ".."; }, Error::InvalidArchivePath},
      {"root mode 01000", [](Recipe& r) { r.root_mode = 01000; }, Error::InvalidRecipe},
      {"entry path with backslash", [](Recipe& r) { r.entries[0].path = "b\\in"; }, Error::InvalidArchivePath},
      {"entry mode 01000", [](Recipe& r) { r.entries[1].mode = 01000; }, Error::InvalidRecipe},
      {"offset past the end", [](Recipe& r) { r.entries[0].tar_offset = 4096; }, Error::InvalidRecipe},
      {"names equal but for case",
       [](Recipe& r) { r.entries[0].path = "BIN"; r.entries.push_back({.path = "bin", .kind = EntryKind::directory}); },
       Error::DuplicateArchivePath},
      {"names equal but for case outside A-Z",
       [](Recipe& r) { r.entries[0].path = "\xC3\x84"; r.entries.push_back({.path = "\xC3\xA4", .kind = EntryKind::directory}); },
       Error::DuplicateArchivePath},
      {"an entry below a folder entry's other spelling", [](Recipe& r) { r.entries[3].path = "BIN/s"; },
       Error::DuplicateArchivePath},
      {"an implied folder spelled twice",
       [](Recipe& r) { r.entries[0].path = "lib/d"; r.entries[3].path = "LIB/s"; }, Error::DuplicateArchivePath},
      {"file under a file", [](Recipe& r) { r.entries[3].path = "bin/a/s"; }, Error::NonDirectoryArchiveAncestor},
      {"file under a file in other case", [](Recipe& r) { r.entries[3].path = "BIN/A/s"; },
       Error::NonDirectoryArchiveAncestor},
      {"file without digest", [](Recipe& r) { r.entries[1].sha256.reset(); }, Error::InvalidRecipe},
      {"file with uppercase digest",
       [](Recipe& r) { static const std::string s(64, 'A'); r.entries[1].sha256 = s; }, Error::InvalidRecipe},
      {"folder with a size", [](Recipe& r) { r.entries[0].size = 1; }, Error::InvalidRecipe},
      {"symlink without target", [](Recipe& r) { r.entries[3].link_target.reset(); }, Error::InvalidRecipe},
      {"symlink climbing out", [](Recipe& r) { r.entries[3].link_target = "../../x"; }, Error::InvalidLinkTarget},
      {"hard link to a symlink", [](Recipe& r) { r.entries[2].link_target = "bin/s"; }, Error::InvalidLinkTarget},
      {"hard link to a folder", [](Recipe& r) { r.entries[2].link_target = "bin"; }, Error::InvalidLinkTarget},
      {"hard link in other case", [](Recipe& r) { r.entries[2].link_target = "bin/A"; }, Error::InvalidLinkTarget},
      {"hard link to nothing", [](Recipe& r) { r.entries[2].link_target = "bin/zz"; }, Error::InvalidLinkTarget},
      {"span with both", [](Recipe& r) { r.spans[1].literal_hex = "0000"; }, Error::InvalidRecipe},
      {"span with neither", [](Recipe& r) { r.spans[1].path.reset(); }, Error::InvalidRecipe},
      {"literal of odd length", [](Recipe& r) { r.spans[0].size = 511; }, Error::InvalidRecipe},
      {"literal with a non-hex digit",
       [](Recipe& r) { static std::string s = std::string(1023, '0') + "g"; r.spans[0].literal_hex = s; },
       Error::InvalidRecipe},
      {"file span at the wrong offset", [](Recipe& r) { r.entries[1].tar_offset = 0; }, Error::InvalidRecipe},
      {"file span naming a folder", [](Recipe& r) { r.spans[1].path = "bin"; }, Error::InvalidRecipe},
      {"file span naming nothing", [](Recipe& r) { r.spans[1].path = "nothing"; }, Error::InvalidRecipe},
      {"file named twice",
       [](Recipe& r) { r.spans.insert(r.spans.begin() + 2, RecipeSpan{.path = "bin/a", .size = 2}); },
       Error::InvalidRecipe},
      {"file with no span",
       [](Recipe& r) { r.spans.erase(r.spans.begin() + 1); r.spans[1].size += 2;
                       // With the file span erased, the tail is spans[1] and takes over the 2
                       // bytes: 512 + 1536 is 2048 again, with 3072 digits to match. The file
                       // entry without a span is then the only fault left.
                       static std::string s = std::string(2 * (2048 - 512), '0'); r.spans[1].literal_hex = s; },
       Error::InvalidRecipe},
      {"spans shorter than the archive", [](Recipe& r) { r.archive_size = 2560; }, Error::InvalidRecipe},
      {"no spans", [](Recipe& r) { r.spans.clear(); }, Error::InvalidRecipe},
  };
  // If the base recipe were already invalid, the cases below could fail for the wrong reason, so
  // this is settled first.
  ASSERT_TRUE(validateRecipe(baseRecipe()).has_value());
  for (const ValidateCase& c : cases) {
    // Each case breaks a new copy, so one case's damage cannot cause the next one's error.
    Recipe r = baseRecipe();
    c.mutate(r);
    auto result = validateRecipe(r);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(errorName(result.error()), errorName(c.error)) << c.name;
  }
}

TEST(RecipeValidation, AcceptedShapes) {
  // Only the top-level folder: no entries, one literal span of the whole archive.
  static const std::string all(2048, 'a');
  // 1024 bytes is the smallest archive size the rules accept, and the single span needs 2048
  // digits for it. The schema version and root mode keep their defaults.
  Recipe onlyRoot;
  onlyRoot.root = "App";
  onlyRoot.archive_size = 1024;
  onlyRoot.archive_sha256 = kArchiveSha;
  onlyRoot.spans.push_back({.literal_hex = all, .size = 1024});
  EXPECT_TRUE(validateRecipe(onlyRoot).has_value());

  // A hard link listed before its file, an implicit folder, uppercase literal hex, an
  // empty file with its zero-length span.
  Recipe r = baseRecipe();
  // The order becomes bin, bin/h, bin/a, bin/s, so the link's target must be looked up among all
  // entries and not only the earlier ones.
  std::swap(r.entries[1], r.entries[2]);
  // No entry is called bin any more. The folder is now merely implied by bin/a and the others,
  // which is allowed.
  r.entries[0].path = "other";
  static const std::string upper(1024, 'F');
  // Literal data may use uppercase hex digits, unlike the digests, which the table above refuses
  // in uppercase.
  r.spans[0].literal_hex = upper;
  // The size is left at its default of 0. The offset 514 is 512 + 2, directly after bin/a, where
  // the inserted span begins.
  r.entries.push_back({.path = "bin/empty", .kind = EntryKind::file, .mode = 0644,
                       .sha256 = kSha, .tar_offset = 514});
  // Index 2 lies between bin/a's span and the tail. Being empty, the span shifts nothing, so the
  // sum stays 2048, but the file still needs it, as each file must be named by one span.
  r.spans.insert(r.spans.begin() + 2, RecipeSpan{.path = "bin/empty", .size = 0});
  EXPECT_TRUE(validateRecipe(r).has_value()) << errorName(validateRecipe(r).error());
}

TEST(RecipeValidation, LiteralLimits) {
  // One literal span over 64 MiB is malformed; literal spans over 64 MiB together are
  // too large; exactly 64 MiB passes the span rules but its document is over 128 MiB.
  Recipe one;
  one.root = "App";
  // Adding 512 to the limit keeps the size in whole blocks and leaves room for a span one byte
  // over the limit.
  one.archive_size = kMaxRecipeLiteralBytes + 512;
  one.archive_sha256 = kArchiveSha;
  one.spans.push_back({.literal_hex = "00", .size = kMaxRecipeLiteralBytes + 1});
  EXPECT_EQ(test::outcome(validateRecipe(one)), "InvalidRecipe");

  // Holds two digits per literal byte, 128 MiB of text. The recipe only refers to it, so it must
  // stay alive until the last check.
  std::string big(2 * kMaxRecipeLiteralBytes, '0');
  Recipe total;
  total.root = "App";
  total.archive_size = kMaxRecipeLiteralBytes;
  total.archive_sha256 = kArchiveSha;
  // The digits alone fill the whole document allowance, so the JSON around them pushes it over,
  // although the span itself is exactly at its limit.
  total.spans.push_back({.literal_hex = big, .size = kMaxRecipeLiteralBytes});
  EXPECT_EQ(test::outcome(validateRecipe(total)), "RecipeTooLarge");  // the document size
  // The literals now total one byte over the limit and also fall 511 bytes short of the new
  // archive size. The size limit must be what is reported, not the mismatch.
  total.spans.push_back({.literal_hex = "00", .size = 1});
  total.archive_size += 512;
  EXPECT_EQ(test::outcome(validateRecipe(total)), "RecipeTooLarge");  // the span total
}

TEST(RecipeFile, FileNamesAndAtomicWrite) {
  EXPECT_EQ(recipeFileName("abc").value(), "abc.recipe.json");

  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\se");
  auto dir = fs.openDirectory(FileHandle{}, "C:\\se");
  ASSERT_TRUE(dir.has_value());
  // The recipe's root tells the document versions apart: "App" at first, then "Other". The later
  // checks depend on this to see which version is on disk.
  Recipe r = baseRecipe();
  ASSERT_TRUE(writeRecipeFile(fs, *dir, "abc.recipe.json", r).has_value());
  EXPECT_EQ(fs.fileContent("C:\\se\\abc.recipe.json"), documentOf(r));
  // Replacing leaves exactly the new document and no temporary file.
  r.root = "Other";
  ASSERT_TRUE(writeRecipeFile(fs, *dir, "abc.recipe.json", r).has_value());
  EXPECT_EQ(fs.fileContent("C:\\se\\abc.recipe.json"), documentOf(r));
  // The exact list of names matters here: a leftover temporary file would appear as a second
  // entry.
  EXPECT_EQ(fs.namesIn("C:\\se"), std::vector<std::string>{"abc.recipe.json"});

  // A folder at the target's name is refused and nothing is created.
  fs.addDirectory("C:\\se\\x.recipe.json");
  EXPECT_EQ(test::outcome(writeRecipeFile(fs, *dir, "x.recipe.json", r)), "InvalidUpdatePath");
  // Two names are expected: the recipe written earlier and the folder just added.
  EXPECT_EQ(fs.namesIn("C:\\se").size(), 2u);

  // A failed write leaves the old document and removes the temporary file.
  fs.injectFailure(test::FsOp::flush, Error::NoSpaceLeft);
  // Tries to write the "App" version over the "Other" one while flushing fails. The content check
  // below therefore shows that the old file was not touched.
  EXPECT_EQ(test::outcome(writeRecipeFile(fs, *dir, "abc.recipe.json", baseRecipe())), "NoSpaceLeft");
  EXPECT_EQ(fs.fileContent("C:\\se\\abc.recipe.json"), documentOf(r));
  EXPECT_EQ(fs.namesIn("C:\\se").size(), 2u);
  fs.close(*dir);
  // Only the folder handle was the test's to close. Any other handle still open would come from a
  // write, including the refused and the failed one.
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm
