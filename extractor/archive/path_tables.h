#pragma once
// Hash tables keyed by archive paths, exactly or as the file system compares names
// (letter case folded as Windows folds it: file_name_case.h), without copying the paths:
// keys are views into texts the caller keeps alive.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "extractor/foundation/file_name_case.h"

namespace hm {

struct ExactPathHash {
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

struct FoldedPathHash {
  std::size_t operator()(std::string_view text) const noexcept { return fileNameHash(text); }
};

struct FoldedPathEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return fileNamesEqual(a, b); }
};

template <class Value>
using ExactPathMap = std::unordered_map<std::string_view, Value, ExactPathHash>;

template <class Value>
using FoldedPathMap = std::unordered_map<std::string_view, Value, FoldedPathHash, FoldedPathEqual>;

}  // namespace hm
