// The one reader of a bundle's version document: one table of documents, and the verdict
// of every reading on each.

#include "extractor/foundation/version_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extractor/foundation/version_metadata.h"

namespace hm {
namespace {

// Pairs a reading with the label that failure messages print. The reading is held by reference, so
// it must outlive the table.
struct Reader {
  const char* name;
  const VersionReading& reading;
};
// The order here is the column order of the verdicts in the table below. A new reading needs a row
// here, a wider array there and a verdict in each case, because the loop indexes the verdicts by
// position in this list.
const Reader kReaders[] = {
    {"installed", kInstalledVersionReading}, {"bundle", kBundleMetadataReading},
    {"staged", kStagedBuildReading},         {"prepared", kPreparedBuildReading},
    {"bootstrap", kBootstrapReading},        {"display version", kDisplayVersionReading},
};

// Folds success and failure into one string, so that a table cell can hold either "ok" or the name
// of the expected error.
std::string verdict(std::string_view text, const VersionReading& reading) {
  auto read = VersionDocument::read(text, reading);
  return read ? "ok" : std::string(errorName(read.error()));
}

// The members stand without braces so that more can be appended inside the same object.
constexpr const char* kWhole =
    R"("identifier":"com.x","channel":"stable","version":"1.0","hash":"h1","name":"App","displayName":"My App")";

// What is passed comes after the members above, so naming one of their keys again makes a
// duplicate: passing a null "name" yields a document with two names.
std::string whole(std::string_view more) {
  std::string text = "{";
  text += kWhole;
  if (!more.empty()) text += "," + std::string(more);
  return text + "}";
}

// A key that a reading does not ask for is skipped whatever its type or number. The display
// version column therefore fails only for the version itself, for a document that is no object and
// for text after the object.
TEST(VersionDocument, EveryReaderJudgesEachDocumentByItsOwnColumn) {
  struct Case {
    const char* what;
    std::string text;
    // installed, bundle, staged, prepared, bootstrap, display version
    std::array<const char*, 6> verdicts;
  };
  const char* ok = "ok";
  // Null and absent are not always alike. A reading that requires a key refuses null as
  // UnexpectedToken and absence as MissingField. The bundle reading takes a null name as none, and
  // the bootstrap reading accepts a null hash but not a number. A repeated key is reported as
  // DuplicateField even when its second value is null.
  const Case cases[] = {
      {"every key", whole(R"("baseUrl":null,"managed":{"appId":"a"},"extra":[{"deep":1}])"),
       {ok, ok, ok, ok, ok, ok}},
      {"only what the installed version needs",
       R"({"identifier":"com.x","channel":"stable","version":"1.0","name":"App"})",
       {ok, "MissingField", "MissingField", "MissingField", ok, ok}},
      {"no name", R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":"h1","displayName":"D"})",
       {"MissingField", ok, "MissingField", "MissingField", "MissingField", ok}},
      {"a repeated name, once null", whole(R"("name":null)"),
       {"DuplicateField", "DuplicateField", "DuplicateField", "DuplicateField", "DuplicateField", ok}},
      {"a null name",
       R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":"h1","name":null,"displayName":"D"})",
       {"UnexpectedToken", ok, "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", ok}},
      {"a null displayName",
       R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":"h1","name":"App","displayName":null})",
       {ok, ok, "UnexpectedToken", "UnexpectedToken", ok, ok}},
      {"a hash of another type",
       R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":7,"name":"App","displayName":"D"})",
       {ok, "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", ok}},
      {"a null hash",
       R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":null,"name":"App","displayName":"D"})",
       {ok, "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", ok, ok}},
      {"a baseUrl of another type", whole(R"("baseUrl":1)"),
       {ok, "UnexpectedToken", ok, "UnexpectedToken", ok, ok}},
      {"a managed record without its appId", whole(R"("managed":{"apiUrl":"https://u"})"),
       {ok, "MissingField", ok, "MissingField", ok, ok}},
      {"a version of another type",
       R"({"identifier":"com.x","channel":"stable","version":1,"hash":"h1","name":"App","displayName":"D"})",
       {"UnexpectedToken", "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", "UnexpectedToken",
        "UnexpectedToken"}},
      {"no version", R"({"identifier":"com.x","channel":"stable","hash":"h1","name":"App","displayName":"D"})",
       {"MissingField", "MissingField", "MissingField", "MissingField", "MissingField", "MissingField"}},
      {"an array", R"(["identifier","com.x"])",
       {"UnexpectedToken", "UnexpectedToken", "UnexpectedToken", "UnexpectedToken", "UnexpectedToken",
        "UnexpectedToken"}},
      {"text after the object", whole("") + " x",
       {"SyntaxError", "SyntaxError", "SyntaxError", "SyntaxError", "SyntaxError", "SyntaxError"}},
  };
  for (const Case& c : cases) {
    for (std::size_t r = 0; r < std::size(kReaders); ++r) {
      EXPECT_EQ(verdict(c.text, kReaders[r].reading), c.verdicts[r]) << c.what << ", read as " << kReaders[r].name;
    }
  }
}

TEST(VersionDocument, OneCapEachReaderNamingItsOwnFault) {
  const std::string base = R"({"identifier":"com.x","channel":"stable","version":"1.0","hash":"h1","name":"App","displayName":"D","pad":")";
  // The two bytes taken off the padding are the closing quote and brace, which brings the document
  // to the cap exactly.
  std::string atCap = base + std::string(kVersionDocumentCap - base.size() - 2, ' ') + "\"}";
  ASSERT_EQ(atCap.size(), kVersionDocumentCap);
  std::string overCap = atCap;
  // The extra space goes in before those two bytes, inside the padding string. The document stays
  // well formed, so only its size can be the cause of a refusal.
  overCap.insert(overCap.size() - 2, " ");
  // The cap is inclusive and the same for all readings; only the error beyond it differs, and each
  // reading carries its own.
  for (const Reader& reader : kReaders) {
    EXPECT_EQ(verdict(atCap, reader.reading), "ok") << reader.name;
    EXPECT_EQ(verdict(overCap, reader.reading), errorName(reader.reading.tooLarge)) << reader.name;
  }
  EXPECT_EQ(kBundleMetadataReading.tooLarge, Error::UpdateDocumentTooLarge);
  EXPECT_EQ(kInstalledVersionReading.tooLarge, Error::StreamTooLong);
}

TEST(VersionDocument, ValuesAreTheDocumentsAndSkippedKeysAreNone) {
  // The document does hold a hash and a managed record, but this reading asks for neither, so both
  // must come back as absent rather than as values nobody checked.
  auto read = VersionDocument::read(whole(R"("managed":{"appId":"a","baseUrl":null})"), kInstalledVersionReading);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text(VersionKey::name), "App");
  EXPECT_EQ(read->text(VersionKey::displayName), "My App");
  EXPECT_EQ(read->text(VersionKey::hash), std::nullopt) << "the installed version needs no hash";
  EXPECT_FALSE(read->managed());

  // The same kind of record, now under a reading that asks for it. It has no apiUrl, so the
  // default is filled in.
  auto bundle = VersionDocument::read(whole(R"("managed":{"appId":"a"})"), kBundleMetadataReading);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->managed());
  EXPECT_EQ(bundle->managed()->appId, "a");
  EXPECT_EQ(bundle->managed()->apiUrl, kDefaultUpdateApiUrl);
  // The record outlives a move of the document it came from.
  VersionDocument moved = std::move(*bundle);
  // From here on only the new document may be read, since the old one has been moved from.
  EXPECT_EQ(moved.required(VersionKey::identifier), "com.x");
}

// The identity half of the installed-version rule refuses a document read by a reading
// that does not ask what the rule needs, rather than judging values it never read.
TEST(VersionDocument, TheInstalledIdentityNeedsAReadingThatAsksForIt) {
  const std::string text = whole("");
  auto installed = VersionDocument::read(text, kInstalledVersionReading);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(holdsInstalledIdentity(*installed, "com.x", "stable"));
  EXPECT_FALSE(holdsInstalledIdentity(*installed, "com.x", "canary"));
  // A stricter reading also serves: the staged one requires the name and the other identity keys,
  // so the rule can be judged on it.
  auto staged = VersionDocument::read(text, kStagedBuildReading);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(holdsInstalledIdentity(*staged, "com.x", "stable"));
  // The text is the same and its values match, yet the answer is no. The bundle reading lets the
  // name be missing, and the display version reading does not look at it.
  for (const VersionReading* weaker : {&kBundleMetadataReading, &kDisplayVersionReading}) {
    auto read = VersionDocument::read(text, *weaker);
    ASSERT_TRUE(read);
    EXPECT_FALSE(holdsInstalledIdentity(*read, "com.x", "stable"));
  }
  // The first reading must ask for at least what the second asks for. These hold at compile time,
  // so loosening a reading breaks the build here before a test runs.
  static_assert(asksAtLeast(kPreparedBuildReading, kInstalledVersionReading));
  static_assert(!asksAtLeast(kBundleMetadataReading, kInstalledVersionReading));
  static_assert(asksAtLeast(kPreparedBuildReading, kBundleMetadataReading));
}

}  // namespace
}  // namespace hm
