#pragma once
// Reads bytes held in memory in pieces of chosen sizes, taken in turn, the way a download
// hands its body over as it arrives: a read never gives more than the current piece.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "extractor/archive/byte_stream.h"

namespace hm::test {

class PieceReader final : public ByteReader {
 public:
  // `pieces` are used in turn (a size of 0 counts as 1).
  PieceReader(std::string_view bytes, std::vector<std::size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {
    if (pieces_.empty()) pieces_.push_back(bytes.size());
  }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t piece = std::max<std::size_t>(pieces_[next_++ % pieces_.size()], 1);
    const std::size_t n = std::min({buffer.size(), piece, bytes_.size() - position_});
    if (n != 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t position_ = 0;
};

}  // namespace hm::test
