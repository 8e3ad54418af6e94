// The bundle version readers: key tables, type rules and the identity checks.

#include "extractor/foundation/version_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/memory_file_system.h"
#include "tests/support/test_support.h"

namespace hm {
namespace {

// Holds just the four keys that the bundle reader requires, without braces, so that each test adds
// only what it is about.
constexpr const char* kBase =
    R"("identifier":"app.id","channel":"stable","version":"1.2.3","hash":"abc")";

// The extra members follow the base ones in the same object. A key repeated from the base is
// therefore a duplicate, which is how the second "hash" in the error table arises.
std::string doc(std::string_view extra) {
  std::string text = "{";
  text += kBase;
  if (!extra.empty()) {
    text += ",";
    text += extra;
  }
  text += "}";
  return text;
}

TEST(BundleVersionMetadataTest, FullDocumentAndUnknownKeys) {
  // Unknown keys are skipped at both levels, however deeply they nest. The baseUrl of the document
  // and that of the managed record are separate values: here one is null and the other is set.
  auto parsed = parseBundleVersionMetadata(doc(
      R"("name":"App","displayName":"My App","baseUrl":null,"extra":{"deep":[1,{"x":null}]},)"
      R"("managed":{"appId":"a1","apiUrl":"https://u.example","baseUrl":"https://b","more":1})"));
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  EXPECT_EQ(parsed->identifier, "app.id");
  EXPECT_EQ(parsed->channel, "stable");
  EXPECT_EQ(parsed->version, "1.2.3");
  EXPECT_EQ(parsed->hash, "abc");
  EXPECT_EQ(parsed->name, "App");
  EXPECT_EQ(parsed->displayName, "My App");
  EXPECT_EQ(parsed->baseUrl, std::nullopt);
  ASSERT_TRUE(parsed->managed);
  EXPECT_EQ(parsed->managed->appId, "a1");
  EXPECT_EQ(parsed->managed->apiUrl, "https://u.example");
  EXPECT_EQ(parsed->managed->baseUrl, "https://b");
}

TEST(BundleVersionMetadataTest, OptionalKeysAndDefaults) {
  // A null name and a missing displayName both read as none. A missing apiUrl takes the default,
  // but a null one is refused, as the error table shows.
  auto minimal = parseBundleVersionMetadata(doc(R"("name":null,"managed":{"appId":"a1"})"));
  ASSERT_TRUE(minimal) << errorName(minimal.error());
  EXPECT_EQ(minimal->name, std::nullopt);
  EXPECT_EQ(minimal->displayName, std::nullopt);
  ASSERT_TRUE(minimal->managed);
  EXPECT_EQ(minimal->managed->apiUrl, kDefaultUpdateApiUrl);
  EXPECT_TRUE(kDefaultUpdateApiUrl.starts_with("https://"));
  EXPECT_EQ(minimal->managed->baseUrl, std::nullopt);
  // A null managed record means an unmanaged bundle. An empty object does not: it is a record that
  // lacks its appId.
  auto unmanaged = parseBundleVersionMetadata(doc(R"("managed":null)"));
  ASSERT_TRUE(unmanaged);
  EXPECT_FALSE(unmanaged->managed);
}

TEST(BundleVersionMetadataTest, Errors) {
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {R"({"identifier":"a","channel":"stable","version":"1"})", Error::MissingField},
      {doc(R"("managed":{})"), Error::MissingField},
      {doc(R"("managed":{"appId":"a","appId":"b"})"), Error::DuplicateField},
      {doc(R"("hash":"again")"), Error::DuplicateField},
      {R"({"identifier":"a","channel":"stable","version":3,"hash":"h"})", Error::UnexpectedToken},
      {doc(R"("managed":{"appId":"a","apiUrl":null})"), Error::UnexpectedToken},
      {doc(R"("managed":[])"), Error::UnexpectedToken},
      // "managed" is judged where it stands, before the members that follow it.
      {R"({"managed":{},"identifier":"a","identifier":"b","channel":"stable","version":"1","hash":"h"})",
       Error::MissingField},
      {R"({"managed":{"appId":"a","appId":"b"},"identifier":"a","channel":"stable","version":3,"hash":"h"})",
       Error::DuplicateField},
      {R"(["not","an","object"])", Error::UnexpectedToken},
      {doc("") + " x", Error::SyntaxError},
  };
  for (const auto& c : cases) {
    auto parsed = parseBundleVersionMetadata(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text << " gave " << errorName(parsed.error());
  }
}

// The link points to a valid document, so only the refusal to follow it can explain the error. The
// padding of the large file is 1,048,576 bytes by itself, and the members around it take the
// document over the cap.
TEST(BundleVersionMetadataTest, ReadBelowTheBundleWithoutFollowingLinks) {
  test::MemoryFileSystem fs;
  fs.addFile("C:\\good\\Resources\\version.json", doc(""));
  fs.addFile("C:\\elsewhere\\version.json", doc(""));
  fs.addSymlink("C:\\linked\\Resources\\version.json", "C:\\elsewhere\\version.json", false);
  fs.addDirectory("C:\\folder\\Resources\\version.json");
  fs.addFile("C:\\large\\Resources\\version.json", doc("\"pad\":\"" + std::string(1048576, ' ') + "\""));

  // The result is kept until the root is closed, so the handle is released whether the read
  // succeeded or failed. Without that the handle count at the end of the test could not be zero.
  auto read = [&](const char* bundle) -> Result<VersionMetadata> {
    auto root = fs.openDirectory({}, bundle);
    if (!root) return fail(root.error());
    auto result = readBundleVersionMetadata(fs, *root);
    fs.close(*root);
    return result;
  };
  ASSERT_TRUE(read("C:\\good"));
  EXPECT_EQ(read("C:\\linked").error(), Error::NotRegularFile);
  EXPECT_EQ(read("C:\\folder").error(), Error::NotRegularFile);
  EXPECT_EQ(read("C:\\large").error(), Error::UpdateDocumentTooLarge);
  // Covers the failed reads too: a handle the reader left open on any of its error paths would be
  // counted here.
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

// Gives each test a real directory laid out like an installed app, since these readers run on the
// native file system. The cases of a test take turns at one version.json.
class InstalledVersionNamesTest : public ::testing::Test {
 protected:
  // The Resources folder has to exist before a case writes its document into it.
  void SetUp() override {
    scratch_ = test::makeScratchDir("versionnames");
    std::filesystem::create_directories(scratch_ / "app" / "Resources");
    app_ = test::narrow((scratch_ / "app").wstring());
  }
  void TearDown() override {
    // With an error code the removal reports failure instead of throwing, so leftover files cannot
    // fail a test.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  void write(std::string_view text) {
    test::writeFileBytes(scratch_ / "app" / "Resources" / "version.json", text);
  }
  std::filesystem::path scratch_;
  std::string app_;
};

// The prefix ends in a comma, so the fields must not be empty or the JSON would be malformed. It
// has no hash, because the installed reading does not need one.
std::string installed(std::string_view fields) {
  return std::string(R"({"identifier":"app.id","channel":"stable","version":"1.0",)") +
         std::string(fields) + "}";
}

TEST_F(InstalledVersionNamesTest, AcceptedDocuments) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> displayName;
  } cases[] = {
      {installed(R"("name":"App","unknown":[1,2])"), "App", std::nullopt},
      {installed(R"("name":"App","displayName":null,"hash":1,"hash":2)"), "App", std::nullopt},
      {installed(R"("name":")" + std::string(240, 'n') + R"(","displayName":"Shown \u00e9")"),
       std::string(240, 'n'), "Shown \xc3\xa9"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto names = readInstalledVersionNames(nativeFileSystem(), app_, "app.id", "stable");
    ASSERT_TRUE(names) << c.text << " gave " << errorName(names.error());
    EXPECT_EQ(names->name, c.name);
    EXPECT_EQ(names->displayName, c.displayName);
    // The name to show falls back to the plain name when displayName is null or missing, as in the
    // first two cases.
    auto shown = readInstalledDisplayName(nativeFileSystem(), app_, "app.id", "stable");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, c.displayName.value_or(c.name));
  }
}

// Two kinds of refusal meet here. A document of the wrong shape keeps the error of the reading,
// such as MissingField. One that reads well but breaks an identity rule gives
// InvalidUpdateIdentity: another identifier, a channel that differs only in case, an empty
// version, a name that is too long, or a control character such as the tab that the JSON escape
// decodes to.
TEST_F(InstalledVersionNamesTest, RefusedDocuments) {
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {installed(R"("name":null)"), Error::UnexpectedToken},
      {installed(R"("displayName":"D")"), Error::MissingField},
      {installed(R"("name":"A","name":"B")"), Error::DuplicateField},
      {R"({"identifier":"app.id","channel":"Stable","version":"1","name":"A"})",
       Error::InvalidUpdateIdentity},
      {R"({"identifier":"other","channel":"stable","version":"1","name":"A"})",
       Error::InvalidUpdateIdentity},
      {R"({"identifier":"app.id","channel":"stable","version":"","name":"A"})",
       Error::InvalidUpdateIdentity},
      {installed(R"("name":")" + std::string(241, 'n') + "\""), Error::InvalidUpdateIdentity},
      {installed(R"("name":"A","displayName":")" + std::string(241, 'd') + "\""),
       Error::InvalidUpdateIdentity},
      {installed(R"("name":"A","displayName":"tab\there")"), Error::InvalidUpdateIdentity},
      {installed(R"("name":"A","pad":")" + std::string(1048576, ' ') + "\""), Error::StreamTooLong},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto names = readInstalledVersionNames(nativeFileSystem(), app_, "app.id", "stable");
    // The messages are cut to 200 characters because the padded document is over a megabyte long.
    ASSERT_FALSE(names) << c.text.substr(0, 200);
    EXPECT_EQ(names.error(), c.error) << c.text.substr(0, 200) << " gave " << errorName(names.error());
  }
  // The file has to go first, both to test its absence and to free its name for the directory
  // created next.
  std::filesystem::remove(scratch_ / "app" / "Resources" / "version.json");
  EXPECT_EQ(readInstalledVersionNames(nativeFileSystem(), app_, "app.id", "stable").error(),
            Error::FileNotFound);
  std::filesystem::create_directory(scratch_ / "app" / "Resources" / "version.json");
  // Only a refusal is required for a directory in the document's place, not a particular error.
  EXPECT_FALSE(readInstalledVersionNames(nativeFileSystem(), app_, "app.id", "stable"));
}

}  // namespace
}  // namespace hm
