#include <gtest/gtest.h>

#include <set>
#include <string>

#include "extractor/integration/manifest/uninstall_manifest.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

UninstallManifest sampleManifest() {
  UninstallManifest m;
  m.install_nonce = "0123456789abcdef0123456789abcdef";
  m.identifier = "com.example.notes";
  m.name = "Notes \"Pro\" \xC3\xA9";
  m.channel = "canary";
  m.desktop_shortcut = "C:\\Users\\u\\Desktop\\Notes (Canary).lnk";
  m.start_menu_shortcut = "C:/Users/u/Start Menu/Notes (Canary).lnk";
  m.data_path_versions = std::vector<std::uint32_t>{1};
  return m;
}

TEST(UninstallManifestFormat, ExactBytes) {
  EXPECT_EQ(formatUninstallManifest(sampleManifest()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"install_nonce\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"identifier\": \"com.example.notes\",\n"
            "  \"name\": \"Notes \\\"Pro\\\" \xC3\xA9\",\n"
            "  \"channel\": \"canary\",\n"
            "  \"desktop_shortcut\": \"C:\\\\Users\\\\u\\\\Desktop\\\\Notes (Canary).lnk\",\n"
            "  \"start_menu_shortcut\": \"C:/Users/u/Start Menu/Notes (Canary).lnk\",\n"
            "  \"install_root_name\": null,\n"
            "  \"data_path_versions\": [\n"
            "    1\n"
            "  ]\n"
            "}");

  UninstallManifest other = sampleManifest();
  other.install_root_name = "canary";
  other.data_path_versions = std::vector<std::uint32_t>{};
  std::string text = formatUninstallManifest(other);
  EXPECT_NE(text.find("  \"install_root_name\": \"canary\",\n  \"data_path_versions\": []\n}"),
            std::string::npos)
      << text;
  other.data_path_versions.reset();
  EXPECT_NE(formatUninstallManifest(other).find("\"data_path_versions\": null\n}"), std::string::npos);
}

TEST(UninstallManifestFormat, RoundTripsThroughTheParser) {
  UninstallManifest m = sampleManifest();
  m.name = "Notes";
  m.install_root_name = "Notes";
  auto parsed = parseUninstallManifest(formatUninstallManifest(m));
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  EXPECT_EQ(formatUninstallManifest(*parsed), formatUninstallManifest(m));
}

TEST(InstallNonce, IsFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string nonce = generateInstallNonce();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 8u);
}

std::string document(const std::string& members) { return "{" + members + "}"; }

const std::string kRequired =
    "\"schema_version\": 1, \"install_nonce\": \"0123456789ABCDEF0123456789abcdef\", "
    "\"identifier\": \"com.example.notes\", \"name\": \"Notes\", \"channel\": \"stable\", "
    "\"desktop_shortcut\": \"C:\\\\D\\\\Notes.lnk\", \"start_menu_shortcut\": \"C:\\\\P\\\\Notes.lnk\"";

TEST(UninstallManifestParse, AppliesTheDocumentRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"required members only", document(kRequired), std::nullopt},
      {"unknown members anywhere", "{\"x\": {\"identifier\": [1, {}]}, " + kRequired + ", \"y\": null}",
       std::nullopt},
      {"null optionals", document(kRequired + ", \"install_root_name\": null, \"data_path_versions\": null"),
       std::nullopt},
      {"versions [1]", document(kRequired + ", \"data_path_versions\": [1]"), std::nullopt},
      {"second identifier", document(kRequired + ", \"identifier\": \"com.example.notes\""),
       Error::DuplicateField},
      {"missing channel",
       "{\"schema_version\": 1, \"install_nonce\": \"0123456789abcdef0123456789abcdef\", "
       "\"identifier\": \"a\", \"name\": \"n\", \"desktop_shortcut\": \"C:\\\\a.lnk\", "
       "\"start_menu_shortcut\": \"C:\\\\b.lnk\"}",
       Error::MissingField},
      {"schema as string", document(kRequired.substr(kRequired.find(',') + 1) + ", \"schema_version\": \"1\""),
       Error::UnexpectedToken},
      {"top level array", "[" + document(kRequired) + "]", Error::UnexpectedToken},
      {"truncated", document(kRequired).substr(0, 40), Error::UnexpectedEndOfInput},
      {"text after the object", document(kRequired) + " x", Error::SyntaxError},
      {"versions empty", document(kRequired + ", \"data_path_versions\": []"), Error::InvalidUninstallManifest},
      {"versions two", document(kRequired + ", \"data_path_versions\": [1, 1]"),
       Error::InvalidUninstallManifest},
      {"versions other", document(kRequired + ", \"data_path_versions\": [2]"),
       Error::InvalidUninstallManifest},
      {"versions of strings", document(kRequired + ", \"data_path_versions\": [\"1\"]"),
       Error::UnexpectedToken},
      {"root name a number", document(kRequired + ", \"install_root_name\": 5"), Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    auto parsed = parseUninstallManifest(c.text);
    if (c.error) {
      EXPECT_FALSE(parsed) << c.what;
      if (!parsed) {
        EXPECT_EQ(parsed.error(), *c.error) << c.what << ": " << errorName(parsed.error());
      }
    } else {
      EXPECT_TRUE(parsed) << c.what << ": " << errorName(parsed.error());
    }
  }
}

TEST(UninstallManifestParse, RefusesBrokenFieldValues) {
  auto with = [](const std::string& key, const std::string& value) {
    std::string members = kRequired;
    std::size_t at = members.find("\"" + key + "\": ");
    std::size_t valueStart = at + key.size() + 4;
    std::size_t valueEnd = members.find(", \"", valueStart);
    if (valueEnd == std::string::npos) valueEnd = members.size();
    return document(members.substr(0, valueStart) + value + members.substr(valueEnd));
  };
  const std::pair<std::string, std::string> broken[] = {
      {"schema_version", "2"},
      {"install_nonce", "\"0123456789abcdef0123456789abcde\""},
      {"install_nonce", "\"0123456789abcdef0123456789abcdeg\""},
      {"identifier", "\"a/b\""},
      {"identifier", "\"..\""},
      {"channel", "\"Stable\""},
      {"name", "\"\""},
      {"name", "\"tab\\there\""},
      {"name", "\"" + std::string(241, 'n') + "\""},
  };
  for (const auto& [key, value] : broken) {
    auto parsed = parseUninstallManifest(with(key, value));
    ASSERT_FALSE(parsed) << key << "=" << value;
    EXPECT_EQ(parsed.error(), Error::InvalidUninstallManifest) << key << "=" << value;
  }
  EXPECT_TRUE(parseUninstallManifest(with("name", "\"" + std::string(240, 'n') + "\"")));
}

// The channel root holds the running application's files too: the manifest's temporary
// file carries its name, and a write cut off before its rename leaves one that the next
// write of the manifest (every writer holds the per-install mutex) removes, and nothing else.
TEST(UninstallManifestWrite, TakesWhatACutWriteOfItLeftAndNothingElse) {
  test::MemoryFileSystem fs;
  const std::string root = "C:\\Users\\u\\AppData\\Local\\com.example.notes\\canary";
  fs.addFile(root + "\\.hollowmere-uninstall.json.0123456789abcdef", "{\"schema_ver");
  fs.addFile(root + "\\fedcba9876543210", "the application's own");
  fs.addFile(root + "\\.hollowmere-update-0123456789abcdef0123456789abcdef.json.0123456789abcdef", "keep");
  ASSERT_TRUE(writeUninstallManifest(fs, root + "\\.hollowmere-uninstall.json", sampleManifest()));
  EXPECT_EQ(fs.namesIn(root),
            (std::vector<std::string>{".hollowmere-uninstall.json",
                                      ".hollowmere-update-0123456789abcdef0123456789abcdef.json.0123456789abcdef",
                                      "fedcba9876543210"}));
  EXPECT_EQ(fs.fileContent(root + "\\.hollowmere-uninstall.json"), formatUninstallManifest(sampleManifest()));
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

}  // namespace
}  // namespace hm
