/*
 * Bounded copies and counts behind the in-memory streams; each object keeps its own position or
 * total between calls.
 */
#include "extractor/archive/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace hm {

Result<std::size_t> MemoryReader::read(std::span<std::byte> buffer) {
  std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (n != 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Status CountingWriter::write(std::span<const std::byte> bytes) {
  count_ += bytes.size();
  // Writing exactly limit_ bytes succeeds; the total includes the write that failed.
  if (count_ > limit_) return fail(limitError_);
  return {};
}

Status StringWriter::write(std::span<const std::byte> bytes) {
  try {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

}  // namespace hm
