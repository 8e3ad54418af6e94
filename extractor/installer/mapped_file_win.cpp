#include "extractor/installer/mapped_file.h"

#include <windows.h>

#include <utility>

#include "extractor/foundation/system_error_names.h"
#include "extractor/foundation/wide_text.h"

namespace hm {
namespace {

constexpr Win32ErrorNames kMappingErrors{.fallback = Error::ReadFailed};

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      file_(std::exchange(other.file_, nullptr)),
      view_(std::exchange(other.view_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    file_ = std::exchange(other.file_, nullptr);
    view_ = std::exchange(other.view_, nullptr);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::unmapView() noexcept {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  view_ = nullptr;
}

void MappedFile::reset() noexcept {
  unmapView();
  if (mapping_ != nullptr) CloseHandle(mapping_);
  if (file_ != nullptr) CloseHandle(file_);
  size_ = 0;
  mapping_ = nullptr;
  file_ = nullptr;
}

Result<MappedFile> MappedFile::open(std::string_view path) {
  HM_TRY_ASSIGN(auto wide, toWide(path));
  MappedFile mapped;
  // No write sharing: nobody can change the package while it is installed from.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(errorFromWin32(GetLastError(), kMappingErrors));
  mapped.file_ = file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return fail(errorFromWin32(GetLastError(), kMappingErrors));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error::IsDir);
  mapped.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (mapped.size_ == 0) return mapped;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(errorFromWin32(GetLastError(), kMappingErrors));
  mapped.mapping_ = mapping;
  return mapped;
}

Result<std::span<const std::byte>> MappedFile::view(std::uint64_t offset, std::size_t length) {
  unmapView();
  if (length == 0) return std::span<const std::byte>{};
  if (offset > size_ || length > size_ - offset) return fail(Error::ReadFailed);
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return static_cast<std::uint64_t>(system.dwAllocationGranularity);
  }();
  // Views begin on the allocation granularity.
  const std::uint64_t base = offset - offset % granularity;
  const std::uint64_t span = offset - base + length;
  void* view = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(base >> 32),
                             static_cast<DWORD>(base & 0xFFFFFFFFu), static_cast<SIZE_T>(span));
  if (view == nullptr) return fail(errorFromWin32(GetLastError(), kMappingErrors));
  view_ = view;
  return std::span<const std::byte>(static_cast<const std::byte*>(view) + (offset - base), length);
}

}  // namespace hm
