#pragma once
// A file mapped read-only into memory one view at a time, so that a large installer
// package can be searched and streamed from without being copied onto the heap and
// without ever being in the working set as a whole. Other processes may read the file
// meanwhile but not write it, so the bytes cannot change under the reader.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "extractor/foundation/error.h"
#include "extractor/installer/package_layout.h"

namespace hm {

class MappedFile final : public PackageBytes {
 public:
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() override;

  // Opens the file at the absolute path `path` (UTF-8) for mapping.
  // Errors: FileNotFound, AccessDenied, FileBusy, IsDir, InvalidWtf8, ReadFailed.
  static Result<MappedFile> open(std::string_view path);

  std::uint64_t size() const noexcept override { return size_; }

  // Maps the bytes [offset, offset + length) and unmaps the previous view.
  Result<std::span<const std::byte>> view(std::uint64_t offset, std::size_t length) override;

 private:
  void unmapView() noexcept;
  void reset() noexcept;

  std::uint64_t size_ = 0;
  void* mapping_ = nullptr;  // HANDLE of the file mapping (none for an empty file)
  void* file_ = nullptr;     // HANDLE of the file
  void* view_ = nullptr;     // base of the current view
};

}  // namespace hm
