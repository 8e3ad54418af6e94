#include "common/capped_read.h"

#include <algorithm>
#include <cstdint>

namespace hm::common {
namespace {

constexpr std::size_t kUnknownSizeStart = 4096;

}  // namespace

CappedReadOutcome readCapped(const ChunkReader& read, std::size_t maxBytes,
                             std::optional<std::uint64_t> knownSize, std::string& out) {
  if (knownSize && *knownSize > maxBytes) return CappedReadOutcome::tooLong;
  // Room for one byte beyond the cap, so that a longer stream is seen.
  const std::size_t ceiling = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  // One byte beyond the known size, so that the end is seen without growing.
  const std::size_t start = knownSize ? static_cast<std::size_t>(*knownSize) + 1
                                      : std::min(kUnknownSizeStart, ceiling);
  std::string bytes(start, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > maxBytes) return CappedReadOutcome::tooLong;
      bytes.resize(bytes.size() >= ceiling / 2 ? ceiling : bytes.size() * 2);
    }
    auto got = read(std::span<char>(bytes).subspan(used));
    if (!got) return CappedReadOutcome::readFailed;
    if (*got == 0) break;
    used += *got;
    if (used > maxBytes) return CappedReadOutcome::tooLong;
  }
  bytes.resize(used);
  out = std::move(bytes);
  return CappedReadOutcome::complete;
}

}  // namespace hm::common
