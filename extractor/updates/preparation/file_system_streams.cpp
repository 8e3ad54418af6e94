#include "extractor/updates/preparation/file_system_streams.h"

namespace hm {

Result<FileSystemPositionalFile> FileSystemPositionalFile::open(FileSystem& fs, FileHandle file) {
  auto stat = fs.stat(file);
  if (!stat) return fail(stat.error());
  return FileSystemPositionalFile(fs, file, stat->size);
}

Result<std::size_t> FileSystemPositionalFile::readAt(std::uint64_t offset, std::span<std::uint8_t> destination) {
  std::size_t done = 0;
  while (done < destination.size()) {
    auto got = fs_.readAt(file_, offset + done, std::as_writable_bytes(destination.subspan(done)));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

}  // namespace hm
