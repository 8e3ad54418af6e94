/*
 * Tests the streams that join downloads and patches to the file layer, against an in-memory file
 * system. One test saves a body to a file and makes first the source, then the write fail. Another
 * writes a generated patch, opens its three sections and rebuilds the target from them and the old
 * bytes. The last checks update addresses against the metadata of an installed bundle.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "extractor/foundation/version_metadata.h"
#include "extractor/updates/network/download_to_file.h"
#include "extractor/updates/preparation/file_system_streams.h"
#include "extractor/updates/network/update_url.h"
#include "tests/support/memory_file_system.h"
#include "tests/updates/patch_writer.h"

namespace hm {
namespace {

// Hands out a text in small pieces, then fails or ends.
class TextSource final : public ByteSource {
 public:
  TextSource(std::string text, bool failAtEnd) : text_(std::move(text)), failAtEnd_(failAtEnd) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    // Checked before copying, so a failing source has first delivered its whole text: the error
    // arrives after the last byte, not in place of data.
    if (at_ == text_.size()) {
      if (failAtEnd_) return fail(Error::ConnectionResetByPeer);
      return std::size_t{0};
    }
    // With at most 5000 bytes a call, the 150000-byte body below takes at least 30 reads, so a
    // saver that reads only once would be caught.
    std::size_t n = std::min<std::size_t>({out.size(), text_.size() - at_, 5000});
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
  bool failAtEnd_;
};

TEST(FileStreams, SaveTheBodyThroughTheFileLayer) {
  test::MemoryFileSystem fs;
  fs.addDirectory("C:\\dl");
  auto dir = fs.openDirectory({}, "C:\\dl");
  ASSERT_TRUE(dir);
  std::string body(150000, 'b');
  // The odd byte marks a position, so pieces written in the wrong order would show in the
  // comparison.
  body[70000] = 'x';
  {
    auto file = fs.createFile(*dir, "ok.partial", {.access = FileAccess::readWrite});
    ASSERT_TRUE(file);
    TextSource source(body, false);
    EXPECT_TRUE(saveDownloadToFile(fs, *file, source));
    fs.close(*file);
    EXPECT_EQ(fs.fileContent("C:\\dl\\ok.partial"), body);
  }
  {
    auto file = fs.createFile(*dir, "broken.partial");
    ASSERT_TRUE(file);
    TextSource source(body, true);
    // The source's own error, a reset connection, is reported as ReadFailed.
    EXPECT_EQ(saveDownloadToFile(fs, *file, source).error(), Error::ReadFailed);
    fs.close(*file);
  }
  {
    auto file = fs.createFile(*dir, "full.partial");
    ASSERT_TRUE(file);
    // The 1 lets one write through first, so the failure strikes when part of the body is already
    // stored.
    fs.injectFailure(test::FsOp::write, Error::NoSpaceLeft, 1);
    TextSource source(body, false);
    // Unlike a read error, a write error comes back unchanged.
    EXPECT_EQ(saveDownloadToFile(fs, *file, source).error(), Error::NoSpaceLeft);
    fs.close(*file);
  }
  fs.close(*dir);
}

TEST(FileStreams, ReadAPatchThroughTheFileLayer) {
  test::MemoryFileSystem fs;
  std::string source = "old bytes of the archive";
  std::string target = "new bytes of the archive, longer";
  fs.addFile("C:\\p\\step.partial", test::diffPatch(source, target));
  auto file = fs.openFile({}, "C:\\p\\step.partial");
  ASSERT_TRUE(file);
  auto patch = FileSystemPositionalFile::open(fs, *file);
  ASSERT_TRUE(patch);
  auto header = readPatchHeader(*patch);
  ASSERT_TRUE(header);
  // The source has 24 bytes and the target 32, so the patch's one record adds over 24 and takes 8
  // from the extra section.
  EXPECT_EQ(header->newSize, target.size());
  PatchSectionDecoder control, diff, extra;
  // The sections lie back to back after the 32-byte header, so each offset is the previous one
  // plus that section's compressed length.
  ASSERT_TRUE(openPatchSection(*patch, control, 32, header->controlLength));
  ASSERT_TRUE(openPatchSection(*patch, diff, 32 + header->controlLength, header->diffLength));
  ASSERT_TRUE(openPatchSection(*patch, extra, 32 + header->controlLength + header->diffLength, header->extraLength));
  // The span only borrows the bytes of `source`, which must outlive the reader.
  PatchedArchiveReader reader(control, diff, extra,
                              std::span(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()),
                              header->newSize);
  std::vector<std::uint8_t> out(100);
  std::string produced;
  // A read may return less than the buffer holds; only a count of zero ends the loop.
  for (;;) {
    auto got = reader.read(std::as_writable_bytes(std::span(out)));
    ASSERT_TRUE(got);
    if (*got == 0) break;
    produced.append(reinterpret_cast<const char*>(out.data()), *got);
  }
  EXPECT_EQ(produced, target);
  EXPECT_TRUE(reader.finished());
  fs.close(*file);
}

TEST(FileStreams, ChecksTheManagedAddressOfAnInstalledBundle) {
  VersionMetadata installed;
  // Without managed metadata there is nothing to match an address against, so it is refused.
  EXPECT_EQ(checkManagedUpdateUrl(installed, "https://updates.hollowmere.dev/").error(),
            Error::InvalidManagedUpdateIdentity);
  installed.managed = ManagedUpdateMetadata{"Team App", std::string(kDefaultUpdateApiUrl), std::nullopt};
  // The space in "Team App" appears as %20 in the address.
  EXPECT_TRUE(checkManagedUpdateUrl(installed, std::string(kDefaultUpdateApiUrl) +
                                                   "/v1/hollowmere/apps/Team%20App/updates"));
  installed.managed->baseUrl = "https://downloads.example.com";
  EXPECT_TRUE(checkManagedUpdateUrl(installed, "https://downloads.example.com/"));
  // Once the bundle names another base, the default address that passed above is refused: the
  // installed metadata decides, not the built-in constant.
  EXPECT_EQ(checkManagedUpdateUrl(installed, std::string(kDefaultUpdateApiUrl)).error(),
            Error::InvalidManagedUpdateIdentity);
}

}  // namespace
}  // namespace hm
