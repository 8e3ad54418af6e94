#include "extractor/archive/file_streams.h"

#include <algorithm>
#include <cstring>

namespace hm {

BufferedByteReader::BufferedByteReader(ByteReader& source, std::size_t bufferBytes)
    : source_(source), buffer_(bufferBytes == 0 ? 1 : bufferBytes) {}

Result<std::size_t> BufferedByteReader::read(std::span<std::byte> out) {
  if (out.empty()) return std::size_t{0};
  if (begin_ == end_) {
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

FileByteWriter::FileByteWriter(FileSystem& fs, FileHandle file, std::size_t bufferBytes)
    : fs_(fs), file_(file), buffer_(bufferBytes == 0 ? 1 : bufferBytes) {}

Status FileByteWriter::write(std::span<const std::byte> bytes) {
  if (used_ == 0 && bytes.size() >= buffer_.size()) return fs_.write(file_, bytes);
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == buffer_.size()) HM_TRY(finish());
  }
  return {};
}

Status FileByteWriter::finish() {
  if (used_ != 0) {
    HM_TRY(fs_.write(file_, std::span<const std::byte>(buffer_.data(), used_)));
    used_ = 0;
  }
  return {};
}

}  // namespace hm
