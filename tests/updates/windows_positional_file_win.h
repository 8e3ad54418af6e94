#pragma once
// update-tool's patch file on disk as a `PositionalFile`: positional reads on an open
// handle, which stays owned by the caller.

#include <windows.h>

#include "extractor/updates/preparation/patch_file.h"

namespace hm {

class WindowsPositionalFile final : public PositionalFile {
 public:
  // Reads the handle's size once; a failure is `ReadFailed`.
  static Result<WindowsPositionalFile> open(HANDLE file);

  std::uint64_t size() const noexcept override { return size_; }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> destination) override;

 private:
  WindowsPositionalFile(HANDLE file, std::uint64_t size) noexcept : file_(file), size_(size) {}
  HANDLE file_;
  std::uint64_t size_;
};

}  // namespace hm
