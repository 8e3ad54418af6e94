#pragma once
// Small readers shared by the integration files: a whole document by path with a size
// cap, and the typed members of a JSON object whose other members are skipped.
// Free of windows.h.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/foundation/error.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// The whole regular file at the absolute `path`; a file larger than `maxBytes` (or growing
// beyond it while read) is `StreamTooLong`, a folder `IsDir`, a link or another kind of
// entry `NotRegularFile`. File-layer errors pass through.
Result<std::string> readWholeFileByPath(FileSystem& fs, std::string_view path, std::size_t maxBytes);

enum class MemberType : std::uint8_t {
  string,           // a JSON string
  stringOrNull,     // a JSON string or null
  unsigned32,       // an integral number that fits 32 unsigned bits
  unsigned32ArrayOrNull,  // an array of such numbers, or null
};

struct MemberSpec {
  std::string_view key;
  MemberType type;
  bool required;
};

struct MemberValue {
  bool present = false;
  bool isNull = false;
  std::string text;
  std::uint32_t number = 0;
  std::vector<std::uint32_t> numbers;
};

// Reads one JSON object (followed by nothing but white space) and takes the members named
// in `specs`, in the order of `specs`; other members are skipped with their values. A
// named member given twice is `DuplicateField`, a required one missing `MissingField`, a
// value of another type or a top level that is no object `UnexpectedToken`; a number
// beyond 32 bits is `Overflow`, a fraction `InvalidNumber`; malformed JSON `SyntaxError`
// or `UnexpectedEndOfInput`.
Result<std::vector<MemberValue>> readObjectMembers(std::string_view document,
                                                   std::span<const MemberSpec> specs);

// The required string members `keys`, in that order.
Result<std::vector<std::string>> readStringMembers(std::string_view document,
                                                   std::initializer_list<std::string_view> keys);

}  // namespace hm
