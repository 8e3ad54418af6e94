#include <gtest/gtest.h>

#include <cstring>

#include "extractor/updates/network/download_to_file.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

// Hands out a text in small pieces, then fails or ends.
class TextSource final : public ByteReader {
 public:
  TextSource(std::string text, bool failAtEnd) : text_(std::move(text)), failAtEnd_(failAtEnd) {}
  Result<std::size_t> read(std::span<std::byte> out) override {
    if (at_ == text_.size()) {
      if (failAtEnd_) return fail(Error::ConnectionResetByPeer);
      return std::size_t{0};
    }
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
    EXPECT_EQ(saveDownloadToFile(fs, *file, source).error(), Error::ReadFailed);
    fs.close(*file);
  }
  {
    auto file = fs.createFile(*dir, "full.partial");
    ASSERT_TRUE(file);
    fs.injectFailure(test::FsOp::write, Error::NoSpaceLeft, 1);
    TextSource source(body, false);
    EXPECT_EQ(saveDownloadToFile(fs, *file, source).error(), Error::NoSpaceLeft);
    fs.close(*file);
  }
  fs.close(*dir);
}

}  // namespace
}  // namespace hm
