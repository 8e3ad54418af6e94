#pragma once
// A whole file mapped read-only into memory, so that a large installer package can be
// searched and streamed from without being copied onto the heap. Other processes may read
// the file meanwhile but not write it, so the bytes cannot change under the reader.
// Free of windows.h.

#include <cstddef>
#include <span>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the file at the absolute path `path` (UTF-8). An empty file maps to no bytes.
  // Errors: FileNotFound, AccessDenied, FileBusy, IsDir, InvalidWtf8, ReadFailed.
  static Result<MappedFile> open(std::string_view path);

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }

 private:
  void reset() noexcept;

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;  // HANDLE of the file mapping
  void* file_ = nullptr;     // HANDLE of the file
};

}  // namespace hm
