#pragma once
// The pieces of the tar format the extractor reads: header fields, tar numbers, the
// header checksum and pax extended-header records. Pure byte handling, free of windows.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

inline constexpr std::size_t kTarBlockSize = 512;
inline constexpr std::uint64_t kMaxTarExtensionBytes = 65'536;

// The zero bytes that fill an entry's data of `size` bytes up to a whole block.
inline constexpr std::size_t tarPaddingAfter(std::uint64_t size) noexcept {
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

// The fields of one 512-byte header block that the extractor uses.
struct TarHeaderFields {
  std::string_view name;      // up to the first NUL, or all 100 bytes
  std::string_view mode;      // raw 8-byte field
  std::string_view size;      // raw 12-byte field
  std::string_view checksum;  // raw 8-byte field
  char typeflag = 0;
  std::string_view linkname;  // up to the first NUL, or all 100 bytes
  bool ustarMagic = false;    // magic is "ustar" followed by a NUL
  std::string_view prefix;    // up to the first NUL, or all 155 bytes
};

// Views into `block`, which must be 512 bytes and stay alive.
TarHeaderFields splitTarHeader(std::span<const std::byte, kTarBlockSize> block) noexcept;

bool isZeroBlock(std::span<const std::byte> block) noexcept;

// Numeric header fields: big-endian base-256 when the first byte has its top bit set
// (negative values refused with InvalidTarNumber, more than 64 bits with Overflow),
// otherwise octal text with leading and trailing NULs and spaces ignored (empty is 0;
// anything else that is not an unsigned 64-bit octal number is InvalidTarNumber; a
// leading '+' and '_' between digits are tolerated).
Result<std::uint64_t> parseTarNumber(std::string_view field) noexcept;

// The checksum test of a header: the checksum field, parsed, must equal the sum of all
// 512 bytes with the checksum field's own bytes counted as spaces. InvalidTarChecksum,
// or the tar-number error of the checksum field.
Status checkTarHeaderChecksum(std::span<const std::byte, kTarBlockSize> block) noexcept;

// Walks the pax records of an extension body ("<len> <key>=<value>\n" each, the length
// counting the whole record), calling `onRecord(key, value)` for each in order. A
// malformed record is InvalidPaxRecord; an error returned by the callback stops the walk
// and is returned.
Status forEachPaxRecord(std::string_view body,
                        const std::function<Status(std::string_view, std::string_view)>& onRecord);

// A pax "size" value: decimal unsigned 64-bit, nothing else (InvalidPaxRecord).
Result<std::uint64_t> parsePaxDecimal(std::string_view text) noexcept;

// What extended headers say about the entries they apply to: those of an 'x' header (and
// of GNU 'L'/'K' names) to the next entry only, those of a 'g' header to every later one.
struct TarExtensionValues {
  std::optional<std::string> path;
  std::optional<std::string> linkPath;
  std::optional<std::uint64_t> size;

  bool any() const noexcept { return path || linkPath || size; }
  void clear() noexcept {
    path.reset();
    linkPath.reset();
    size.reset();
  }
};

// Takes the "path", "linkpath" and "size" records of a pax extension body into `values`;
// other keys are ignored, except GNU sparse-file records, which are UnsupportedTarType.
// A malformed record is InvalidPaxRecord.
Status applyPaxRecords(std::string_view body, TarExtensionValues& values);

// The entry path the header itself writes: with the ustar magic and a prefix, the prefix,
// "/" and the name; otherwise the name.
std::string tarHeaderPath(const TarHeaderFields& header);

// An entry's path, data size and link name once the extension records in force replace
// the header's own: the entry's own ('x') records first, then the archive-wide ('g')
// ones. `linkName` views `header`, `pending` or `global`, which must stay alive.
struct TarEntryValues {
  std::string path;
  std::uint64_t size = 0;
  std::string_view linkName;
};
TarEntryValues resolveTarEntry(const TarHeaderFields& header, std::uint64_t headerSize,
                               const TarExtensionValues& pending, const TarExtensionValues& global);

}  // namespace hm
