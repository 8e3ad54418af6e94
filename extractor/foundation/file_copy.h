#pragma once
// Putting a copy of a file in place of another in one rename (the uninstall manager
// copy).

#include <cstdint>
#include <string_view>

namespace hm {

// Makes `destination` (NUL-terminated UTF-16 path) a copy of `source`: the source is
// copied to "<destination>.tmp-<process id>-<counter>", flushed to disk and renamed over
// the destination with write-through. Neither path may be a folder or a reparse point
// (a missing destination is created). True on success; on failure the temporary copy is
// removed and the destination is untouched.
// On failure `failure`, when given, names the step that failed ("source", "destination",
// "copy", "flush", "rename") and the Win32 code of its call (0 when no call failed: the
// source or destination is of a kind that is refused, or a path is empty).
struct FileCopyFailure {
  const char* step = "";
  std::uint32_t win32 = 0;
};
bool copyFileReplacing(const wchar_t* source, const wchar_t* destination,
                       FileCopyFailure* failure = nullptr) noexcept;

// Writes ".tmp-<processId>-<counter>" with its terminating NUL into `buffer`, which has
// room for 64 UTF-16 units. Returns the number of units written without the NUL, or a
// negative value when the text does not fit.
int formatTempSuffix(wchar_t* buffer, std::uint32_t processId, std::int32_t counter) noexcept;

// Whether `name` is that of a temporary copy `copyFileReplacing` makes beside a
// destination named `destinationName`: exactly "<destinationName>.tmp-<decimal>-<decimal>"
// (the counter possibly negative), compared exactly. A copy cut off before its rename
// leaves such a file; whoever alone writes the destination may remove it.
bool isCopyTemporaryName(std::string_view name, std::string_view destinationName) noexcept;

}  // namespace hm
