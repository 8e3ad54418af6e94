// Replacing a file by a copy of another in one rename, so that the destination is either
// the old file or the complete copy, never a part of one.

#include "extractor/foundation/file_copy.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <new>

#include "extractor/foundation/unique_handle_win.h"

namespace hm {
namespace {

std::atomic<std::uint32_t> tempNameCounter{0};

bool isPlainEntry(DWORD attributes) noexcept {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Writes the copy's data to disk, so that the rename below can never leave a name that
// points at a file whose content was still only in memory when the power went.
bool flushToDisk(const wchar_t* path) noexcept {
  UniqueHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  bool flushed = FlushFileBuffers(file.get()) != FALSE;
  const DWORD code = GetLastError();  // kept for the caller's report
  file.reset();
  if (!flushed) SetLastError(code);
  return flushed;
}

}  // namespace

int formatTempSuffix(wchar_t* buffer, std::uint32_t processId, std::int32_t counter) noexcept {
  constexpr std::size_t kCapacity = 64;
  wchar_t text[kCapacity + 32];
  std::size_t n = 0;
  for (const wchar_t* p = L".tmp-"; *p != 0; ++p) text[n++] = *p;
  auto appendUnsigned = [&](std::uint64_t value) {
    wchar_t digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) text[n++] = digits[--count];
  };
  appendUnsigned(processId);
  text[n++] = L'-';
  if (counter < 0) {
    text[n++] = L'-';
    appendUnsigned(static_cast<std::uint64_t>(-static_cast<std::int64_t>(counter)));
  } else {
    appendUnsigned(static_cast<std::uint64_t>(counter));
  }
  if (buffer == nullptr || n + 1 > kCapacity) return -1;
  std::memcpy(buffer, text, n * sizeof(wchar_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}

bool copyFileReplacing(const wchar_t* source, const wchar_t* destination,
                       FileCopyFailure* failure) noexcept {
  auto failed = [&](const char* step, DWORD code) {
    if (failure != nullptr) *failure = FileCopyFailure{step, code};
    return false;
  };
  if (source == nullptr || *source == 0) return failed("source", 0);
  if (destination == nullptr || *destination == 0) return failed("destination", 0);
  std::size_t length = std::wcslen(destination);
  if (length > std::numeric_limits<std::size_t>::max() / sizeof(wchar_t) - 64) {
    return failed("destination", ERROR_FILENAME_EXCED_RANGE);
  }
  std::unique_ptr<wchar_t[]> temp(new (std::nothrow) wchar_t[length + 64]);
  if (!temp) return failed("destination", ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(temp.get(), destination, length * sizeof(wchar_t));
  std::uint32_t counter = tempNameCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (formatTempSuffix(temp.get() + length, GetCurrentProcessId(),
                       static_cast<std::int32_t>(counter)) < 0) {
    return failed("destination", 0);
  }

  DWORD sourceAttributes = GetFileAttributesW(source);
  if (sourceAttributes == INVALID_FILE_ATTRIBUTES) return failed("source", GetLastError());
  if (!isPlainEntry(sourceAttributes)) return failed("source", 0);
  DWORD destinationAttributes = GetFileAttributesW(destination);
  if (destinationAttributes != INVALID_FILE_ATTRIBUTES && !isPlainEntry(destinationAttributes)) {
    return failed("destination", 0);
  }

  const char* step = nullptr;
  if (CopyFileW(source, temp.get(), TRUE) == FALSE) {
    step = "copy";
  } else if (!flushToDisk(temp.get())) {
    step = "flush";
  } else if (MoveFileExW(temp.get(), destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
             FALSE) {
    step = "rename";
  }
  if (step == nullptr) return true;
  const DWORD code = GetLastError();
  DeleteFileW(temp.get());
  return failed(step, code);
}

}  // namespace hm
