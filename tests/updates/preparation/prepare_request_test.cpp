/*
 * Takes a prepare request through its layers in turn: the JSON reader, the rules for single
 * fields, the file it is read from, and its match with the installed bundle, all in the in-memory
 * file system. Most tests start from the valid request or the valid installed metadata and change
 * one thing, so that the outcome can be put down to that change. Outcomes are compared as error
 * names, which also pins the order of the checks wherever an input could fail more than one. The
 * open handle counts show that refused requests release what they opened.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/foundation/path_rules.h"
#include "tests/updates/preparation/preparation_fixture.h"

namespace hm::test {
namespace {

using namespace prep;

using Json = nlohmann::ordered_json;

// Covers the reader alone. Values that break a field rule, such as schema version 2, still read as
// "ok" here and are refused later by validatePrepareRequest.
std::string parseOutcome(const std::string& text) { return outcomeOf(parsePrepareRequest(text)); }

TEST(PrepareRequestReader, AcceptsExactlyTheKnownKeysOnce) {
  EXPECT_EQ(parseOutcome(validRequest().dump()), "ok") << "optional keys may all be absent";

  // A null in an optional field reads the same as a missing key.
  Json withNulls = validRequest();
  withNulls["download_base_url"] = nullptr;
  withNulls["installation_id"] = nullptr;
  withNulls["tar_sha256"] = nullptr;
  withNulls["tar_size"] = nullptr;
  auto request = parsePrepareRequest(withNulls.dump());
  ASSERT_TRUE(request) << outcomeOf(request);
  EXPECT_FALSE(request->download_base_url || request->installation_id || request->tar_sha256 ||
               request->tar_size);

  Json full = validRequest();
  // This is 2^34, the largest size the rules accept. It does not fit in 32 bits, so a reader that
  // narrowed the number would show up here.
  full["tar_size"] = 17179869184ULL;
  full["tar_sha256"] = std::string(64, 'a');
  request = parsePrepareRequest(full.dump());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tar_size, std::optional<std::uint64_t>(17179869184ULL));
  EXPECT_EQ(request->channel_root, kChannelRoot);

  Json extra = validRequest();
  extra["retained_tar_path"] = "";  // a key of another update document
  EXPECT_EQ(parseOutcome(extra.dump()), "UnknownField");

  std::string twice = validRequest().dump();
  // A JSON object in memory cannot hold a key twice, so the duplicate is spliced into the text
  // just after the opening brace: {"hash":"ccc", ... "hash":"bbb222" ...}. Neither value may win
  // silently.
  twice.insert(1, "\"hash\":\"ccc\",");
  EXPECT_EQ(parseOutcome(twice), "DuplicateField");

  for (const char* key : {"schema_version", "transaction_id", "base_url", "artifact_file"}) {
    Json missing = validRequest();
    missing.erase(key);
    EXPECT_EQ(parseOutcome(missing.dump()), "MissingField") << key;
  }

  // Types are not converted: the text "1" is no schema version. A null in a required field is
  // likewise a wrong type, not a missing field.
  Json wrongType = validRequest();
  wrongType["schema_version"] = "1";
  EXPECT_EQ(parseOutcome(wrongType.dump()), "UnexpectedToken");
  Json nullRequired = validRequest();
  nullRequired["version"] = nullptr;
  EXPECT_EQ(parseOutcome(nullRequired.dump()), "UnexpectedToken");
  EXPECT_EQ(parseOutcome("[]"), "UnexpectedToken");
  // Text after the closing brace makes the whole document bad, even though the part before it is
  // valid.
  EXPECT_NE(parseOutcome(validRequest().dump() + " x"), "ok");
  Json negative = validRequest();
  // Tar sizes go in steps of 512, so the sign is what is wrong with this number. Which error it
  // gives is left open.
  negative["tar_size"] = -512;
  EXPECT_NE(parseOutcome(negative.dump()), "ok");
}

TEST(PrepareRequestRules, EachFieldRuleRefusesItsBadValues) {
  struct Case {
    const char* what;
    const char* key;
    Json value;
    bool valid;
  };
  // Limits are tested from both sides where they matter: a version of 256 bytes passes and 257
  // fails, a hash of 13 characters passes and 14 fails, and a transaction id of 31 or 33
  // characters misses the required 32. Hex digits, hashes, the channel and the artifact suffix are
  // accepted in lower case, and the artifact's prefix must name the request's own channel.
  const std::vector<Case> cases = {
      {"schema 2", "schema_version", 2, false},
      {"transaction of 31", "transaction_id", std::string(31, 'a'), false},
      {"transaction of 33", "transaction_id", std::string(33, 'a'), false},
      {"upper-case hex", "transaction_id", "0123456789ABCDEF0123456789abcdef", false},
      {"identifier with slash", "identifier", "com/example", false},
      {"identifier naming a device", "identifier", "aux", false},
      {"empty version", "version", "", false},
      {"version with a control byte", "version", "1.0\n", false},
      {"version of 256 bytes", "version", std::string(256, '1'), true},
      {"version of 257 bytes", "version", std::string(257, '1'), false},
      {"hash of 13", "hash", "abcdefghij123", true},
      {"hash of 14", "hash", "abcdefghij1234", false},
      {"upper-case hash", "hash", "BBB222", false},
      {"empty base hash", "base_hash", "", false},
      {"platform", "platform", "linux", false},
      {"arch", "arch", "arm64", false},
      {"channel", "channel", "Canary", false},
      {"canary artifact", "artifact_file", "canary-win-x64-2.0.tar.zst", true},
      {"stable artifact on canary", "artifact_file", "stable-win-x64-2.0.tar.zst", false},
      {"upper-case suffix", "artifact_file", "canary-win-x64-2.0.TAR.ZST", false},
      {"prefix only", "artifact_file", "canary-win-x64-", false},
      {"bare suffix", "artifact_file", ".tar.zst", false},
      {"artifact with slash", "artifact_file", "canary-win-x64-a/b.tar.zst", false},
  };
  for (const Case& c : cases) {
    Json document = validRequest();
    document[c.key] = c.value;
    // parsed() expects the reader to accept the document, so each bad value here is proven to be
    // caught by the field rules and not by the reader.
    PrepareRequest request = parsed(document);
    EXPECT_EQ(outcomeOf(validatePrepareRequest(request)), c.valid ? "ok" : "InvalidPrepareRequest")
        << c.what;
  }
}

TEST(PrepareRequestRules, TarSizeAndHashComeTogetherWithinBounds) {
  const std::string sha(64, 'f');
  struct Case {
    Json size;
    Json sha256;
    bool valid;
  };
  // The size must be a multiple of 512 from 1024 up to 2^34, both ends included. 1023 and 1025 are
  // no multiples, 512 is one but too small, and 2^34 + 512 is one but too large. A size without a
  // digest, or a digest without a size, is refused, while leaving out both is fine.
  const std::vector<Case> cases = {
      {1024, sha, true},
      {17179869184ULL, sha, true},
      {1023, sha, false},
      {1025, sha, false},
      {512, sha, false},
      {17179869184ULL + 512, sha, false},
      {4096, nullptr, false},
      {nullptr, sha, false},
      {4096, std::string(64, 'F'), false},
      {4096, std::string(63, 'f'), false},
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    Json document = validRequest();
    document["tar_size"] = c.size;
    document["tar_sha256"] = c.sha256;
    EXPECT_EQ(outcomeOf(validatePrepareRequest(parsed(document))),
              c.valid ? "ok" : "InvalidPrepareRequest")
        << c.size.dump() << " " << c.sha256.dump();
  }
}

TEST(PrepareRequestHelpers, FileNameComponentRule) {
  // These look reserved but are not: Windows keeps COM1 to COM9 as devices, so "COM0" and "con2"
  // are ordinary names. The last entry is a two-byte UTF-8 letter.
  for (std::string_view good : {"COM0.json", "100%.txt", "con2", "a.b", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(isValidFileNameComponent(good)) << good;
  }
  // A device name stays reserved with an extension and in either case, as in "com1.tar.zst" and
  // "LPT9". Windows drops a trailing dot or space, so such a name would end up meaning another
  // file. The last entry is the first byte of a two-byte UTF-8 sequence without its second.
  for (std::string_view bad : {"com1.tar.zst", "LPT9", "nul", "a/b", "a\\b", "name.", "name ",
                               "a\x7f", "", ".", "..", "a:b", "a*b", "\xc3"}) {
    EXPECT_FALSE(isValidFileNameComponent(bad)) << bad;
  }
  // The limit counts bytes and includes 4096 itself.
  EXPECT_FALSE(isValidFileNameComponent(std::string(4097, 'a')));
  EXPECT_TRUE(isValidFileNameComponent(std::string(4096, 'a')));

  EXPECT_EQ(prepareRequestFileName(kTransaction),
            ".hollowmere-prepare-0123456789abcdef0123456789abcdef.json");
  EXPECT_EQ(joinWithHyphen("My App", "dev"), "My App-dev");
}

TEST(PrepareRequestHelpers, CanonicalUpdatePath) {
  for (std::string_view good : {"C:\\Users\\u", "c:\\users\\U", "\\\\server\\share\\x", "\\\\?\\C:\\x"}) {
    EXPECT_EQ(outcomeOf(requireCanonicalUpdatePath(good)), "ok") << good;
  }
  // Each of these has a second spelling or depends on a current folder: dot segments, a doubled or
  // trailing backslash, forward slashes, and drive-relative or relative paths.
  for (std::string_view bad : {"C:\\a\\..\\b", "C:\\a\\", "C:/a", "C:a", "a\\b", "C:\\a\\.\\b",
                               "C:\\a\\\\b"}) {
    EXPECT_EQ(outcomeOf(requireCanonicalUpdatePath(bad)), "InvalidUpdatePath") << bad;
  }
  // The explicit length of 6 keeps the embedded NUL and the "b" after it. Without it the view
  // would end at the NUL and hold just C:\a, which is canonical and would pass.
  EXPECT_EQ(outcomeOf(requireCanonicalUpdatePath(std::string_view("C:\\a\0b", 6))),
            "InvalidUpdatePath");
}

TEST(PrepareRequestHelpers, RootLeafRuleOfPreparation) {
  VersionMetadata displayOnly;
  displayOnly.displayName = "My App";
  VersionMetadata named;
  named.name = "Notes";
  named.displayName = "My App";
  VersionMetadata badName;  // a name Windows cannot store falls through to the display name
  badName.name = "No:tes";
  badName.displayName = "My App";
  // Neither name is usable here: the bundle name is unset and the display name holds a '?'.
  VersionMetadata badDisplay;
  badDisplay.displayName = "My App?";

  struct Case {
    std::string_view leaf;
    std::string_view channel;
    const VersionMetadata* metadata;
    bool expected;
  };
  // A root's leaf may be the channel, the bundle name as it stands, or the display name with "-"
  // and the channel after it. On stable the display name goes without a suffix, so "My App"
  // matches and "My App-stable" does not. Letter case counts, and metadata without a storable name
  // matches nothing even when the leaf equals its text.
  const std::vector<Case> cases = {
      {"canary", "canary", &displayOnly, true},
      {"Canary", "canary", &displayOnly, false},
      {"My App-canary", "canary", &displayOnly, true},
      {"my app-canary", "canary", &displayOnly, false},
      {"My App", "canary", &displayOnly, false},
      {"My App", "stable", &displayOnly, true},
      {"My App-stable", "stable", &displayOnly, false},
      {"Notes", "dev", &named, true},
      {"My App-dev", "dev", &named, true},
      {"Other", "dev", &named, false},
      {"My App-dev", "dev", &badName, true},
      {"My App?-dev", "dev", &badDisplay, false},
      {"anything", "stable", &badDisplay, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestRootLeafMatches(c.leaf, c.channel, *c.metadata), c.expected)
        << c.leaf << " on " << c.channel;
  }
}

TEST(PrepareRequestFile, ReadsUpTo64KiBThroughItsFolder) {
  MemoryFileSystem fs;
  std::string document = validRequest().dump();
  std::string exact = document;
  // Blanks after the document are legal JSON, so the padding changes the size and nothing else.
  // 65536 bytes must still be read, and one more below is refused.
  exact.append(65536 - exact.size(), ' ');
  fs.addFile(kRequestPath, exact);
  {
    // The result keeps the folder handle open, so it lives in a scope of its own that ends before
    // the handles are counted.
    auto loaded = readPrepareRequest(fs, kRequestPath);
    ASSERT_TRUE(loaded) << outcomeOf(loaded);
    EXPECT_EQ(loaded->bytes.size(), 65536u);
    EXPECT_EQ(loaded->request.hash, "bbb222");
    EXPECT_TRUE(loaded->folder) << "the request's folder stays open with the request";
  }
  EXPECT_EQ(fs.openHandleCount(), 0u);

  fs.addFile(kRequestPath, exact + " ");
  EXPECT_EQ(outcomeOf(readPrepareRequest(fs, kRequestPath)), "UpdateDocumentTooLarge");
  fs.addFile(kRequestPath, exact.substr(0, 100));
  EXPECT_NE(outcomeOf(readPrepareRequest(fs, kRequestPath)), "ok") << "a cut document";

  // The file named here does not exist, yet the answer is InvalidUpdatePath and not FileNotFound:
  // the form of the path is judged before anything is opened.
  EXPECT_EQ(outcomeOf(readPrepareRequest(fs, kChannelRoot + "\\..\\canary\\x.json")),
            "InvalidUpdatePath");
  EXPECT_EQ(outcomeOf(readPrepareRequest(fs, kChannelRoot + "\\missing.json")), "FileNotFound");

  fs.addDirectory(kChannelRoot + "\\folder.json");
  EXPECT_EQ(outcomeOf(readPrepareRequest(fs, kChannelRoot + "\\folder.json")), "NotRegularFile");
  // The link leads to the request file, which holds a cut document at this point. Following it
  // would give a reading error, so NotRegularFile shows that the link itself was refused.
  fs.addSymlink(kChannelRoot + "\\link.json", kRequestPath, false);
  EXPECT_EQ(outcomeOf(readPrepareRequest(fs, kChannelRoot + "\\link.json")), "NotRegularFile");
  EXPECT_EQ(fs.openHandleCount(), 0u);
}

TEST(PrepareTarget, AcceptsTheMatchingInstall) {
  InstalledBundle bundle;
  EXPECT_EQ(bundle.check(validRequest()), "ok");

  // The channel root is found through USERPROFILE when LOCALAPPDATA is unset.
  bundle.environment = Environment::fromVariables({{"USERPROFILE", "C:\\Users\\u"}});
  EXPECT_EQ(bundle.check(validRequest()), "ok");
  // With neither variable set there is no place to expect the install, and this gets an error of
  // its own.
  bundle.environment = Environment::fromVariables({{"TEMP", "C:\\t"}});
  EXPECT_EQ(bundle.check(validRequest()), "MissingUpdateHome");
}

TEST(PrepareTarget, PathsMustBeTheInstallsOwn) {
  struct Case {
    const char* what;
    const char* key;
    std::string value;
    const char* expected;
  };
  const std::string otherRoot = kIdentifierDir + "\\stable";
  // The channel root and the app folder are compared without regard to letter case, as Windows
  // treats them, but their form must be canonical. An app folder that is well formed but absent
  // fails when it is looked up, hence FileNotFound.
  const std::vector<Case> cases = {
      {"root of another identifier", "channel_root",
       std::string(kLocalAppData) + "\\com.example.other\\canary", "InvalidUpdatePath"},
      {"root not canonical", "channel_root", kChannelRoot + "\\", "InvalidUpdatePath"},
      {"root in other case", "channel_root", std::string("c:\\users\\U\\appdata\\local\\com.example.notes\\canary"), "ok"},
      {"app folder elsewhere", "app_bundle_path", kChannelRoot + "\\bin", "FileNotFound"},
      {"app folder in capitals", "app_bundle_path", kChannelRoot + "\\APP", "ok"},
      {"app folder relative", "app_bundle_path", "canary\\app", "InvalidUpdatePath"},
  };
  for (const Case& c : cases) {
    // A new bundle per case, because check() leaves the request file in the file system.
    InstalledBundle bundle;
    Json request = validRequest();
    request[c.key] = c.value;
    EXPECT_EQ(bundle.check(request), c.expected) << c.what;
  }

  // A request file not named after its own transaction id, or outside the channel root.
  InstalledBundle bundle;
  // Unlike the folders, the request file's name has to match letter for letter.
  EXPECT_EQ(bundle.check(validRequest(),
                         kChannelRoot + "\\.HOLLOWMERE-prepare-0123456789abcdef0123456789abcdef.json"),
            "InvalidUpdatePath");
  EXPECT_EQ(bundle.check(validRequest(), kAppDir + "\\.hollowmere-prepare-" +
                                             std::string(kTransaction) + ".json"),
            "InvalidUpdatePath");
  // The document names another transaction, while check() stores it under the usual one, so name
  // and content disagree.
  Json otherTransaction = validRequest();
  otherTransaction["transaction_id"] = std::string(32, 'e');
  EXPECT_EQ(bundle.check(otherTransaction), "InvalidUpdatePath");

  // A channel-root leaf that names neither the channel nor the bundle.
  InstalledBundle renamed;
  // A complete install with canary metadata is put into a folder called "stable". All the files
  // are present and the request points at them consistently, so the leaf, which is neither
  // "canary" nor a name of the bundle, is the one thing wrong.
  renamed.fs.addFile(otherRoot + "\\app\\Resources\\version.json", installedVersion().dump());
  Json inOtherRoot = validRequest();
  inOtherRoot["channel_root"] = otherRoot;
  inOtherRoot["app_bundle_path"] = otherRoot + "\\app";
  EXPECT_EQ(renamed.check(inOtherRoot, otherRoot + "\\.hollowmere-prepare-" +
                                           std::string(kTransaction) + ".json"),
            "InvalidUpdatePath");
}

TEST(PrepareTarget, RequestReachedThroughALinkIsRefused) {
  InstalledBundle bundle;
  // The link's target holds a fully valid request, so the link is the sole reason for a refusal.
  // The check is called directly, as the helper would write a plain file at the link's path.
  bundle.fs.addFile("C:\\elsewhere\\request.json", validRequest().dump());
  bundle.fs.addSymlink(kRequestPath, "C:\\elsewhere\\request.json", false);
  auto request = parsePrepareRequest(validRequest().dump());
  ASSERT_TRUE(request);
  EXPECT_EQ(outcomeOf(validatePrepareTarget(bundle.fs, bundle.environment, kRequestPath, *request)),
            "NotRegularFile");

  // A channel root that is a junction is not opened through, although everything behind
  // it would match.
  Json devVersion = installedVersion();
  // The metadata claims the dev channel although the tree lies under "canary". Seen through the
  // "dev" link, the channel, the leaf and the artifact prefix then all agree, and the junction
  // alone is left to refuse.
  devVersion["channel"] = "dev";
  InstalledBundle junction(devVersion);
  const std::string linkedRoot = kIdentifierDir + "\\dev";
  junction.fs.addSymlink(linkedRoot, kChannelRoot, true, true);
  Json viaLink = validRequest();
  viaLink["channel"] = "dev";
  viaLink["artifact_file"] = "dev-win-x64-1.1.0.tar.zst";
  viaLink["channel_root"] = linkedRoot;
  viaLink["app_bundle_path"] = linkedRoot + "\\app";
  // Written through the real folder, the file also appears below the link under the right name, so
  // a check that followed the link would find it.
  junction.fs.addFile(kRequestPath, viaLink.dump());
  auto linked = parsePrepareRequest(viaLink.dump());
  ASSERT_TRUE(linked);
  const std::string linkedRequest =
      linkedRoot + "\\.hollowmere-prepare-" + std::string(kTransaction) + ".json";
  // Any refusal will do here; the error name is left open.
  EXPECT_NE(outcomeOf(validatePrepareTarget(junction.fs, junction.environment, linkedRequest,
                                          *linked)),
            "ok");
  EXPECT_EQ(junction.fs.openHandleCount(), 0u);
}

TEST(PrepareTarget, InstalledIdentityMustMatch) {
  struct Case {
    const char* what;
    const char* key;
    Json value;
    const char* expected;
  };
  // Trailing slashes of the installed address do not count, whether there is none, one or two, but
  // the path's letter case does. An installed bundle without an address cannot be matched at all.
  const std::vector<Case> cases = {
      {"base url with two slashes", "baseUrl", "https://updates.example.com/notes//", "ok"},
      {"base url without slash", "baseUrl", "https://updates.example.com/notes", "ok"},
      {"base url of another path", "baseUrl", "https://updates.example.com/other", "InvalidUpdateIdentity"},
      {"base url in other case", "baseUrl", "https://updates.example.com/Notes", "InvalidUpdateIdentity"},
      {"no base url", "baseUrl", nullptr, "InvalidUpdateIdentity"},
      {"other hash", "hash", "aaa112", "InvalidUpdateIdentity"},
      {"other identifier", "identifier", "com.example.other", "InvalidUpdateIdentity"},
  };
  for (const Case& c : cases) {
    Json version = installedVersion();
    version[c.key] = c.value;
    InstalledBundle bundle(version);
    EXPECT_EQ(bundle.check(validRequest()), c.expected) << c.what;
  }

  Json stable = installedVersion();
  stable["channel"] = "stable";
  InstalledBundle other(stable);
  EXPECT_EQ(other.check(validRequest()), "InvalidUpdateIdentity");

  InstalledBundle bundle;
  // The request's own address is checked before it is compared. These two also differ from the
  // installed address, yet they give URL errors and not InvalidUpdateIdentity.
  Json withQuery = validRequest();
  withQuery["base_url"] = "https://updates.example.com/notes?x=1";
  EXPECT_EQ(bundle.check(withQuery), "InvalidUpdateUrl");
  Json insecure = validRequest();
  insecure["base_url"] = "http://updates.example.com/notes";
  EXPECT_EQ(bundle.check(insecure), "InsecureUpdateUrl");
}

TEST(PrepareTarget, ManagedUpdatesNeedTheirDownloadBaseAndInstallationId) {
  Json managedVersion = installedVersion();
  managedVersion["managed"] = {{"appId", "notes"}, {"apiUrl", "https://api.example.com"}};
  // This has to equal what the managed metadata yields: the API address, then
  // /v1/hollowmere/apps/, the app id "notes" and /updates.
  const std::string downloadBase = "https://api.example.com/v1/hollowmere/apps/notes/updates";
  const std::string installationId(32, '7');

  struct Case {
    const char* what;
    bool managed;
    Json downloadBaseUrl;
    Json installation;
    const char* expected;
  };
  // The download base is judged before the installation id: with both missing the identity error
  // wins, and a missing or upper-case id is reported once the base is there. An unmanaged bundle
  // may carry neither field, not even values that would be right for a managed one.
  const std::vector<Case> cases = {
      {"managed and complete", true, downloadBase, installationId, "ok"},
      {"managed without download base", true, nullptr, nullptr, "InvalidManagedUpdateIdentity"},
      {"managed with id only", true, nullptr, installationId, "InvalidManagedUpdateIdentity"},
      {"managed without id", true, downloadBase, nullptr, "InvalidInstallationId"},
      {"managed with upper-case id", true, downloadBase, std::string(32, 'A'), "InvalidInstallationId"},
      {"download base of another host", true, "https://evil.example.com/v1/hollowmere/apps/notes/updates",
       installationId, "InvalidManagedUpdateIdentity"},
      {"download base with query", true, downloadBase + "?a=b", installationId, "InvalidUpdateUrl"},
      {"unmanaged with id", false, nullptr, installationId, "InvalidManagedUpdateIdentity"},
      {"unmanaged with download base", false, downloadBase, installationId,
       "InvalidManagedUpdateIdentity"},
  };
  for (const Case& c : cases) {
    InstalledBundle bundle(c.managed ? managedVersion : installedVersion());
    Json request = validRequest();
    // Null counts as absent for these optional keys, so the table can express a missing field
    // without erasing it.
    request["download_base_url"] = c.downloadBaseUrl;
    request["installation_id"] = c.installation;
    EXPECT_EQ(bundle.check(request), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace hm::test
