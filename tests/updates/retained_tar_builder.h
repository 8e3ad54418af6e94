#pragma once
// Builds small ustar archives byte by byte for the retained-tar tests, with control over
// the fields the reader looks at (size text, type flag, prefix, checksum), and pax records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace hm::test {

struct TarHeaderFields {
  std::string name;
  char type = '0';
  std::uint64_t size = 0;
  std::string prefix;
  bool ustar = true;
  // The 12-byte size field as written; empty means the usual 11 octal digits and a NUL.
  std::string sizeField;
  bool badChecksum = false;
};

// One pax record, "<length> <key>=<value>\n", the length counting the whole record.
inline std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;
  std::size_t length = body + std::to_string(body).size();
  if (std::to_string(length).size() != std::to_string(body).size()) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

class TarBuilder {
 public:
  TarBuilder& header(const TarHeaderFields& fields) {
    std::string block(512, '\0');
    std::memcpy(block.data(), fields.name.data(), std::min<std::size_t>(fields.name.size(), 100));
    std::memcpy(block.data() + 100, "0000644", 7);
    std::memcpy(block.data() + 108, "0000000", 7);
    std::memcpy(block.data() + 116, "0000000", 7);
    std::string sizeText = fields.sizeField;
    if (sizeText.empty()) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(fields.size));
      sizeText = digits;
    }
    std::memcpy(block.data() + 124, sizeText.data(), std::min<std::size_t>(sizeText.size(), 12));
    std::memcpy(block.data() + 136, "00000000000", 11);
    block[156] = fields.type;
    if (fields.ustar) {
      std::memcpy(block.data() + 257, "ustar\0" "00", 8);
      std::memcpy(block.data() + 345, fields.prefix.data(), std::min<std::size_t>(fields.prefix.size(), 155));
    }
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (fields.badChecksum) sum += 1;
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    std::memcpy(block.data() + 148, check, 7);
    bytes_ += block;
    return *this;
  }
  // Data followed by the padding to the next 512-byte boundary.
  TarBuilder& data(std::string_view content) {
    bytes_ += content;
    bytes_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& file(const std::string& name, std::string_view content) {
    return header({.name = name, .type = '0', .size = content.size()}).data(content);
  }
  TarBuilder& folder(const std::string& name) { return header({.name = name, .type = '5'}); }
  TarBuilder& symlink(const std::string& name, std::string_view target) {
    return header({.name = name, .type = '2', .size = target.size()}).data(target);
  }
  TarBuilder& zeroBlocks(int count) {
    bytes_.append(static_cast<std::size_t>(count) * 512, '\0');
    return *this;
  }
  TarBuilder& raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace hm::test
