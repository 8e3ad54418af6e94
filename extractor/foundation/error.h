#pragma once
// One closed set of named errors shared by both programs. Operations return
// std::expected<T, Error>; no exception crosses a mode's boundary.

#include <cstdint>
#include <expected>
#include <string_view>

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
