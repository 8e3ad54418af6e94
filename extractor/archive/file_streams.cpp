/*
 * Serves small reads from one buffer that is refilled only once it is empty, so a read may return
 * fewer bytes than asked for.
 */
#include "extractor/archive/file_streams.h"

#include <algorithm>
#include <cstring>

namespace hm {

BufferedByteReader::BufferedByteReader(ByteReader& source, std::size_t bufferBytes)
    : source_(source), buffer_(bufferBytes == 0 ? 1 : bufferBytes) {}

Result<std::size_t> BufferedByteReader::read(std::span<std::byte> out) {
  if (out.empty()) return std::size_t{0};
  if (begin_ == end_) {
    // Nothing buffered has to go out first here, so a large read can skip the copy.
    if (out.size() >= buffer_.size()) return source_.read(out);
    HM_TRY_ASSIGN(auto got, source_.read(buffer_));
    begin_ = 0;
    end_ = got;
    if (end_ == 0) return std::size_t{0};
  }
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace hm
