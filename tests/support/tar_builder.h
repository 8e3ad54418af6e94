#pragma once
// Builds tar archives in memory for tests: ustar headers with correct (or deliberately
// wrong) checksums and raw size fields, pax and GNU extension headers, content with its
// fill, end blocks. A header and its content can also be written apart, so that a test
// can make the two disagree.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace hm::test {

// The magic field: POSIX "ustar\0" "00", GNU "ustar  \0", or none at all (a v7 header).
enum class TarMagic { posix, gnu, none };

struct TarHeader {
  std::string name;
  char typeflag = '0';
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::string linkname;
  std::string prefix;
  TarMagic magic = TarMagic::posix;
  int checksumDelta = 0;  // added to the correct checksum (non-zero makes it wrong)
  std::string sizeField;  // raw 12-byte size field text, when set
};

class TarBuilder {
 public:
  // A header block followed by `content` and its fill to the next 512 bytes.
  TarBuilder& entry(TarHeader member, std::string_view content = {}) {
    if (member.size == 0 && member.sizeField.empty()) member.size = content.size();
    header(member);
    return data(content);
  }
  TarBuilder& file(std::string name, std::string_view content, std::uint32_t mode = 0644) {
    return entry({.name = std::move(name), .typeflag = '0', .mode = mode}, content);
  }
  TarBuilder& dir(std::string name, std::uint32_t mode = 0755) {
    return entry({.name = std::move(name), .typeflag = '5', .mode = mode});
  }
  TarBuilder& symlink(std::string name, std::string target) {
    return entry({.name = std::move(name), .typeflag = '2', .mode = 0777, .linkname = std::move(target)});
  }
  TarBuilder& hardlink(std::string name, std::string target) {
    return entry({.name = std::move(name), .typeflag = '1', .linkname = std::move(target)});
  }
  // A pax header ('x' or 'g') holding `records` (already formatted).
  TarBuilder& pax(char type, std::string_view records) {
    return entry({.name = "PaxHeader", .typeflag = type}, records);
  }
  // A GNU long name ('L') or long link name ('K') header.
  TarBuilder& gnuLong(char type, std::string_view text) {
    return entry({.name = "././@LongLink", .typeflag = type, .magic = TarMagic::gnu}, text);
  }
  TarBuilder& zeros(std::size_t count) {
    bytes_.append(count, '\0');
    return *this;
  }
  TarBuilder& raw(std::string_view text) {
    bytes_.append(text);
    return *this;
  }
  // A header block alone, as `member` describes it (its size is not taken from content).
  TarBuilder& header(const TarHeader& member) {
    char block[512] = {};
    std::memcpy(block, member.name.data(), std::min<std::size_t>(member.name.size(), 100));
    octal(block + 100, 8, member.mode);
    octal(block + 108, 8, 0);
    octal(block + 116, 8, 0);
    if (member.sizeField.empty()) {
      octal(block + 124, 12, member.size);
    } else {
      std::memcpy(block + 124, member.sizeField.data(), std::min<std::size_t>(member.sizeField.size(), 12));
    }
    octal(block + 136, 12, 0);
    block[156] = member.typeflag;
    std::memcpy(block + 157, member.linkname.data(), std::min<std::size_t>(member.linkname.size(), 100));
    if (member.magic == TarMagic::posix) {
      std::memcpy(block + 257, "ustar\0" "00", 8);
    } else if (member.magic == TarMagic::gnu) {
      std::memcpy(block + 257, "ustar  \0", 8);
    }
    std::memcpy(block + 345, member.prefix.data(), std::min<std::size_t>(member.prefix.size(), 155));
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    sum = static_cast<unsigned>(static_cast<int>(sum) + member.checksumDelta);
    std::snprintf(block + 148, 8, "%06o", sum);
    block[155] = ' ';
    bytes_.append(block, 512);
    return *this;
  }

  // `content` followed by its fill to the next 512 bytes.
  TarBuilder& data(std::string_view content) {
    bytes_.append(content);
    bytes_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }

  // The two end blocks.
  TarBuilder& end() { return zeros(1024); }

  const std::string& bytes() const { return bytes_; }

  // One pax record with its correct length prefix.
  static std::string record(std::string_view key, std::string_view value) {
    std::string tail(1, ' ');
    tail.append(key).append(1, '=').append(value).append(1, '\n');
    std::size_t length = tail.size() + 1;
    while (std::to_string(length).size() + tail.size() != length) ++length;
    std::string out = std::to_string(length);
    out.append(tail);
    return out;
  }

 private:
  static void octal(char* field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
  }

  std::string bytes_;
};

}  // namespace hm::test
