#pragma once
// The file system's upcase table as data: every UTF-16 code unit that Windows' comparison
// of file names changes, with the unit it compares as, in code unit order. The list is
// generated (file_name_upcase_table.cpp) and read only by file_name_case.cpp.

#include <cstddef>

namespace hm {

struct UpcasePair {
  char16_t unit;
  char16_t upper;
};

extern const UpcasePair kFileNameUpcasePairs[];
extern const std::size_t kFileNameUpcasePairCount;

}  // namespace hm
