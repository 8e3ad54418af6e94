#include "extractor/updates/preparation/positional_patch_file.h"

namespace hm {

Result<FileSystemPositionalFile> FileSystemPositionalFile::open(FileSystem& fs, FileHandle file) {
  HM_TRY_ASSIGN(auto stat, fs.stat(file));
  return FileSystemPositionalFile(fs, file, stat.size);
}

Result<std::size_t> FileSystemPositionalFile::readAt(std::uint64_t offset, std::span<std::uint8_t> destination) {
  std::size_t done = 0;
  while (done < destination.size()) {
    HM_TRY_ASSIGN(auto got, fs_.readAt(file_, offset + done, std::as_writable_bytes(destination.subspan(done))));
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace hm
