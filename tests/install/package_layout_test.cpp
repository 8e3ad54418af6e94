/*
 * Tests the file names derived from an installer's name and the search for the payload appended to
 * its program image. The search tests build a file in memory as image bytes, metadata marker,
 * JSON, archive marker and archive bytes, then compare the offsets found with the known layout.
 * The search result has two layers: the outer one says the search ran, the inner one whether a
 * payload was found.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/installer/package_layout.h"

namespace hm {
namespace {

// The span borrows the string's bytes. A temporary passed in lives only to the end of the full
// expression, so the search has to be called within that same expression.
std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Both values go in unescaped, so a quote or backslash in them would change the JSON.
std::string metadataOf(std::string_view identifier, std::string_view channel = "stable") {
  return R"({"identifier":")" + std::string(identifier) + R"(","name":"n","channel":")" + std::string(channel) +
         R"("})";
}

std::string payload(const std::string& metadata, std::string_view archive = "ARCHIVE") {
  return "HOLLOWMERE_METADATA_V1" + metadata + "HOLLOWMERE_ARCHIVE_V1" + std::string(archive);
}

TEST(PackageLayout, StemAndAdjacentNames) {
  EXPECT_EQ(packageStem("Setup.exe"), "Setup");
  EXPECT_EQ(packageStem("App.setup.exe"), "App.setup");
  // A leading dot does not start an extension; otherwise the stem would be empty.
  EXPECT_EQ(packageStem(".hidden"), ".hidden");
  EXPECT_EQ(packageStem("Setup"), "Setup");
  EXPECT_EQ(formatArchiveFileName("App.setup"), "App.setup.tar.zst");
  EXPECT_EQ(formatMetadataFileName("Setup"), "Setup.metadata.json");
}

TEST(PackageLayout, FindsThePayloadBehindTheProgram) {
  // The program image itself holds the two marker words apart by a NUL byte.
  std::string image = "MZ...HOLLOWMERE_METADATA_V1";
  // Appended on its own because a NUL inside a string literal would end the text there.
  image += '\0';
  image += "HOLLOWMERE_ARCHIVE_V1...code";
  const std::string file = image + payload(metadataOf("com.x"), "zstd-bytes");
  auto found = findEmbeddedPayload(bytesOf(file));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  // The metadata marker is 22 bytes long and the archive marker 21. The image takes 56 bytes and
  // the metadata 52, so the metadata starts at 78, the archive marker at 130 and the archive at
  // 151.
  EXPECT_EQ((*found)->metadataOffset, image.size() + 22);
  EXPECT_EQ((*found)->metadataSize, metadataOf("com.x").size());
  EXPECT_EQ((*found)->archiveMarkerOffset, image.size() + 22 + metadataOf("com.x").size());
  EXPECT_EQ(file.substr((*found)->archiveOffset), "zstd-bytes");
}

TEST(PackageLayout, LaterPayloadWinsAndBadCandidatesArePassedOver) {
  const std::string first = payload(metadataOf("first"));
  const std::string second = payload(metadataOf("second"));
  auto twoPayloads = "MZ" + first + second;
  auto found = findEmbeddedPayload(bytesOf(twoPayloads));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(twoPayloads.substr((*found)->metadataOffset, (*found)->metadataSize), metadataOf("second"));

  // A later candidate with an unknown channel or an unknown key is skipped.
  for (const std::string& bad : {metadataOf("bad", "beta"),
                                 std::string(R"({"identifier":"b","name":"n","channel":"stable","x":1})")}) {
    // The bad candidate comes last, so it would win if it were accepted; the search has to fall
    // back to the one before it.
    auto file = "MZ" + first + payload(bad);
    auto earlier = findEmbeddedPayload(bytesOf(file));
    ASSERT_TRUE(earlier && *earlier);
    EXPECT_EQ(file.substr((*earlier)->metadataOffset, (*earlier)->metadataSize), metadataOf("first"));
  }

  // Only the unknown channel: nothing at all.
  auto none = findEmbeddedPayload(bytesOf("MZ" + payload(metadataOf("bad", "beta"))));
  // Finding no payload is a successful search with an empty answer, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The identifier is not judged during the search.
  auto invalidId = findEmbeddedPayload(bytesOf(payload(metadataOf("a:b"))));
  ASSERT_TRUE(invalidId);
  EXPECT_TRUE(*invalidId);
}

TEST(PackageLayout, MetadataUpTo4096Bytes) {
  auto padded = [](std::size_t size) {
    std::string m = metadataOf("com.x");
    // `size` must not be below the unpadded length, or the subtraction wraps. For 4096 the 52-byte
    // object gets 4044 spaces before its closing brace, so it stays valid JSON and only its length
    // is tested.
    m.insert(m.size() - 1, std::string(size - m.size(), ' '));  // white space inside the object
    return m;
  };
  auto at4096 = findEmbeddedPayload(bytesOf(payload(padded(4096))));
  ASSERT_TRUE(at4096);
  ASSERT_TRUE(*at4096);
  EXPECT_EQ((*at4096)->metadataSize, 4096u);
  auto at4097 = findEmbeddedPayload(bytesOf(payload(padded(4097))));
  ASSERT_TRUE(at4097);
  // One byte over the limit makes the candidate no payload; the search itself still succeeds.
  EXPECT_FALSE(*at4097);
}

TEST(PackageLayout, ArchiveMarkerInsideAStringIsSearchedOn) {
  // The first archive marker lies inside the metadata text: that cut is no JSON object, the
  // next hit is.
  const std::string metadata = R"({"identifier":"i","name":"HOLLOWMERE_ARCHIVE_V1","channel":"dev"})";
  const std::string file = payload(metadata, "Z");
  auto found = findEmbeddedPayload(bytesOf(file));
  ASSERT_TRUE(found && *found);
  // Stopping at the marker inside the name would give a shorter size and an archive starting with
  // the rest of the JSON, so both checks tell the two cuts apart.
  EXPECT_EQ((*found)->metadataSize, metadata.size());
  EXPECT_EQ(file.substr((*found)->archiveOffset), "Z");
}

}  // namespace
}  // namespace hm
