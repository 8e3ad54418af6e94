#pragma once
// The launcher's own closed set of error names. The launcher ships inside every bundle and
// links nothing of the extractor, so it keeps this small list; every name is spelt as the
// extractor spells the same failure, because both appear in the same "error: " lines.

#include <cstdint>
#include <expected>
#include <string_view>

namespace hm::launcher {

#define HM_LAUNCHER_ERRORS(X)           \
  X(AccessDenied)                       \
  X(BootstrapInstallFailed)             \
  X(ChildWaitFailed)                    \
  X(DuplicateField)                     \
  X(FileNotFound)                       \
  X(InvalidArguments)                   \
  X(InvalidExePath)                     \
  X(InvalidInstallIdentity)             \
  X(InvalidInstallLocation)             \
  X(InvalidWtf8)                        \
  X(IsDir)                              \
  X(MissingField)                       \
  X(NullStandardHandleUnavailable)      \
  X(OutOfMemory)                        \
  X(ProcessAttributesUnavailable)       \
  X(ProcessBirthUnavailable)            \
  X(ProcessHandleListUnavailable)       \
  X(ProcessIdUnavailable)               \
  X(ReadFailed)                         \
  X(SpawnFailed)                        \
  X(StandardHandleDuplicationFailed)    \
  X(StreamTooLong)                      \
  X(SyntaxError)                        \
  X(Unexpected)                         \
  X(UnexpectedEndOfInput)               \
  X(UnexpectedToken)

enum class LauncherError : std::uint8_t {
#define HM_LAUNCHER_ERROR_ENUM(name) name,
  HM_LAUNCHER_ERRORS(HM_LAUNCHER_ERROR_ENUM)
#undef HM_LAUNCHER_ERROR_ENUM
};

// The name as it appears after "error: " ("InvalidArguments").
std::string_view launcherErrorName(LauncherError error) noexcept;

template <class T>
using LResult = std::expected<T, LauncherError>;
using LStatus = std::expected<void, LauncherError>;

inline std::unexpected<LauncherError> lfail(LauncherError error) noexcept {
  return std::unexpected<LauncherError>(error);
}

}  // namespace hm::launcher
