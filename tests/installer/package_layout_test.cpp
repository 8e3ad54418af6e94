/*
 * Checks how a package's metadata and archive are located behind the program image. Each test
 * assembles a file as a string, runs findEmbeddedPayload over it and compares the returned offsets
 * with positions computed from the parts. The later tests run the same search through
 * SpanPackageBytes with small windows and read the archive back through PackageByteReader. The
 * helpers metadataOf and payload produce well-formed input that the tests then pad, repeat or
 * spoil.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "extractor/installer/package_layout.h"

namespace hm {
namespace {

// Returns a view, not a copy, so the string must outlive its use. Passing a temporary works where
// the search finishes within the same statement and only offsets or flags are looked at
// afterwards.
std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string metadataOf(std::string_view identifier, std::string_view channel = "stable") {
  return R"({"identifier":")" + std::string(identifier) + R"(","name":"n","channel":")" + std::string(channel) +
         R"("})";
}

std::string payload(const std::string& metadata, std::string_view archive = "ARCHIVE") {
  return "HOLLOWMERE_METADATA_V1" + metadata + "HOLLOWMERE_ARCHIVE_V1" + std::string(archive);
}

TEST(PackageLayout, StemAndAdjacentNames) {
  EXPECT_EQ(packageStem("Setup.exe"), "Setup");
  // Only the last extension is removed, and a leading dot doesn't start one, so ".hidden" stays
  // whole.
  EXPECT_EQ(packageStem("App.setup.exe"), "App.setup");
  EXPECT_EQ(packageStem(".hidden"), ".hidden");
  EXPECT_EQ(packageStem("Setup"), "Setup");
  EXPECT_EQ(formatArchiveFileName("App.setup"), "App.setup.tar.zst");
  EXPECT_EQ(formatMetadataFileName("Setup"), "Setup.metadata.json");
}

TEST(PackageLayout, FindsThePayloadBehindTheProgram) {
  // The program image itself holds the two marker words apart by a NUL byte.
  std::string image = "MZ...HOLLOWMERE_METADATA_V1";
  // The NUL makes the text between the two markers something other than a JSON object, so the
  // image's own marker words must not be taken for a payload.
  image += '\0';
  image += "HOLLOWMERE_ARCHIVE_V1...code";
  const std::string file = image + payload(metadataOf("com.x"), "zstd-bytes");
  auto found = findEmbeddedPayload(bytesOf(file));
  // The outer result tells whether the search could run, the inner one whether it found a payload.
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  // The metadata marker is 22 bytes long, so the metadata starts 22 bytes behind the image.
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
    // The spoiled payload comes last and would win by position; the search has to fall back to the
    // earlier one.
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
    // Inserts the spaces just before the closing brace, which keeps the JSON valid. The plain
    // metadata is 52 bytes, so a size of 4096 adds 4044 spaces. A size below 52 would wrap around
    // in the unsigned subtraction.
    m.insert(m.size() - 1, std::string(size - m.size(), ' '));  // white space inside the object
    return m;
  };
  auto at4096 = findEmbeddedPayload(bytesOf(payload(padded(4096))));
  ASSERT_TRUE(at4096);
  ASSERT_TRUE(*at4096);
  EXPECT_EQ((*at4096)->metadataSize, 4096u);
  auto at4097 = findEmbeddedPayload(bytesOf(payload(padded(4097))));
  ASSERT_TRUE(at4097);
  // One byte over the limit makes the candidate invisible instead of raising an error.
  EXPECT_FALSE(*at4097);
}

TEST(PackageLayout, ArchiveMarkerInsideAStringIsSearchedOn) {
  // The first archive marker lies inside the metadata text: that cut is no JSON object, the
  // next hit is.
  const std::string metadata = R"({"identifier":"i","name":"HOLLOWMERE_ARCHIVE_V1","channel":"dev"})";
  const std::string file = payload(metadata, "Z");
  auto found = findEmbeddedPayload(bytesOf(file));
  ASSERT_TRUE(found && *found);
  // The full length shows that the cut at the marker inside the name was rejected and the search
  // moved on to the real one.
  EXPECT_EQ((*found)->metadataSize, metadata.size());
  EXPECT_EQ(file.substr((*found)->archiveOffset), "Z");
}

}  // namespace
}  // namespace hm

namespace hm {
namespace {

// The search looks at a large file a window at a time; the answer must not depend on
// where the windows fall (markers straddling a window's edge included).
TEST(PackageLayout, ScanWindowDoesNotChangeTheAnswer) {
  std::string image = "MZ" + std::string(300, 'i') + "HOLLOWMERE_METADATA_V1";
  image += '\0';
  image += "HOLLOWMERE_ARCHIVE_V1" + std::string(77, 'c');
  // The cases are a single payload, two payloads with filler between them, a good one followed by
  // a bad one, and a bad one alone, for which both searches must find nothing.
  const std::vector<std::string> files = {
      image + payload(metadataOf("one"), std::string(500, 'z')),
      image + payload(metadataOf("first")) + std::string(123, 'q') + payload(metadataOf("second"), "zz"),
      image + payload(metadataOf("good")) + payload(metadataOf("bad", "beta"), std::string(999, 'y')),
      image + payload(metadataOf("bad", "beta")),
  };
  for (const std::string& file : files) {
    auto whole = findEmbeddedPayload(bytesOf(file));
    ASSERT_TRUE(whole);
    // 44 is twice the length of the 22-byte metadata marker, and 4200 is larger than any of these
    // files. The odd sizes in between shift the window edges to different places in the markers.
    for (std::size_t window : {44u, 45u, 57u, 64u, 100u, 333u, 4200u}) {
      SCOPED_TRACE(window);
      SpanPackageBytes bytes(bytesOf(file));
      auto windowed = findEmbeddedPayload(bytes, window);
      ASSERT_TRUE(windowed);
      // Must come before the offsets are compared, because the last file has no payload and its
      // optional can't be dereferenced.
      ASSERT_EQ(windowed->has_value(), whole->has_value());
      if (*whole) {
        EXPECT_EQ((*windowed)->metadataOffset, (*whole)->metadataOffset);
        EXPECT_EQ((*windowed)->archiveOffset, (*whole)->archiveOffset);
      }
    }
  }
}

TEST(PackageLayout, NearMissesOfTheMarkerAreNotMarkers) {
  // Strings together markers that lack their final "1" or their first "H". The text ends in such a
  // stump directly before the real marker, so a matcher that gives up too much after a partial
  // match would miss it.
  const std::string noise = "HOLLOWMERE_METADATA_VHOLLOWMERE_METADATA_OLLOWMERE_METADATA_V1HHOLLOWMERE_METADATA_V";
  const std::string head = "MZ" + noise;
  // The same noise follows as archive data, so a search that starts from the end meets the near
  // misses first.
  const std::string file = head + payload(metadataOf("real"), noise + noise);
  for (std::size_t window : {44u, 60u, 1000u}) {
    SCOPED_TRACE(window);
    SpanPackageBytes bytes(bytesOf(file));
    auto found = findEmbeddedPayload(bytes, window);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->metadataOffset, head.size() + 22);
  }
}

TEST(PackageLayout, ByteReaderStreamsFromTheArchiveOffset) {
  std::string file = "headerARCHIVE";
  for (int i = 0; i < 1000; ++i) file += static_cast<char>('a' + i % 26);
  SpanPackageBytes bytes(bytesOf(file));
  // Offset 6 skips "header", leaving 1007 bytes. That is no multiple of the 40-byte buffer, so at
  // least one read returns less than a full buffer.
  PackageByteReader reader(bytes, 6, 97);
  std::string out;
  std::array<std::byte, 40> buffer{};
  for (;;) {
    auto n = reader.read(buffer);
    ASSERT_TRUE(n);
    // A read of zero bytes marks the end of the data; shorter reads before that are normal, which
    // is why only the returned count is appended.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(out, file.substr(6));
}

}  // namespace
}  // namespace hm
