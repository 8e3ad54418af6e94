#pragma once
// Reading a whole stream that must stay under a cap, shared by the launcher and the
// extractor. The reading itself is the caller's (a Win32 handle, an NT handle, the
// in-memory file system of the tests), and so is the error it keeps for a failed read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace hm::common {

// Fills the span and gives the number of bytes read (0 at the end), or no value after a
// failure whose error the reader has kept itself.
using ChunkReader = std::function<std::optional<std::size_t>(std::span<char>)>;

enum class CappedReadOutcome { complete, tooLong, readFailed };

// Reads to the end rather than trusting `knownSize` (the file may grow while it is read);
// a known size above `maxBytes` is refused before anything is read. More than `maxBytes`
// bytes in all is `tooLong`. On `complete`, `out` holds the bytes.
CappedReadOutcome readCapped(const ChunkReader& read, std::size_t maxBytes,
                             std::optional<std::uint64_t> knownSize, std::string& out);

}  // namespace hm::common
