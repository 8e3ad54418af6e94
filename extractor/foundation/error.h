#pragma once
// One closed set of named errors shared by both programs. Operations return
// std::expected<T, Error>; no exception crosses a mode's boundary.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

namespace hm {

enum class Error : std::uint16_t {
#define HM_ERROR(name) name,
#include "extractor/foundation/error_names.def"
#undef HM_ERROR
};

// The error's name as it appears in messages ("InvalidArguments").
std::string_view errorName(Error error) noexcept;

// The error whose name is `name`, for readers of documents that carry error names.
bool errorFromName(std::string_view name, Error& out) noexcept;

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) noexcept { return std::unexpected<Error>(error); }

}  // namespace hm

// Propagates the error of an expression yielding a Result/Status from the enclosing function.
#define HM_TRY(expr)                                            \
  do {                                                          \
    auto&& hm_try_result_ = (expr);                             \
    if (!hm_try_result_) return ::hm::fail(hm_try_result_.error()); \
  } while (0)

// Declares or assigns `lhs` from the value of an expression yielding a Result, or
// propagates its error from the enclosing function:
//   HM_TRY_ASSIGN(auto file, openFileOwned(fs, dir, name));
#define HM_TRY_ASSIGN(lhs, ...) HM_TRY_ASSIGN_IMPL_(HM_TRY_CONCAT_(hm_try_assign_, __LINE__), lhs, __VA_ARGS__)
#define HM_TRY_ASSIGN_IMPL_(result, lhs, ...)          \
  auto result = (__VA_ARGS__);                          \
  if (!result) return ::hm::fail(result.error());       \
  lhs = std::move(*result)
#define HM_TRY_CONCAT_(a, b) HM_TRY_CONCAT_INNER_(a, b)
#define HM_TRY_CONCAT_INNER_(a, b) a##b
