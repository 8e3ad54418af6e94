#pragma once
// A patch file over the file layer: opened through a `FileSystem` and read by position.

#include "extractor/foundation/native_files.h"
#include "extractor/updates/preparation/patch_file.h"

namespace hm {

// Reads an open file of `fs` by position; the handle stays the caller's.
class FileSystemPositionalFile final : public PositionalFile {
 public:
  FileSystemPositionalFile(FileSystem& fs, FileHandle file, std::uint64_t size) noexcept
      : fs_(fs), file_(file), size_(size) {}
  // Takes the size from a stat of the open handle.
  static Result<FileSystemPositionalFile> open(FileSystem& fs, FileHandle file);

  std::uint64_t size() const noexcept override { return size_; }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> destination) override;

 private:
  FileSystem& fs_;
  FileHandle file_;
  std::uint64_t size_;
};

}  // namespace hm
