/*
 * Joins the file layer to the patch reader and the download code. Both directions hide short
 * reads: readAt repeats until its span is full or the file ends, and saveDownloadToFile fills its
 * buffer before each write and flushes once the body has ended.
 */
#include "extractor/updates/file_system_streams.h"

#include <array>
#include <memory>
#include <new>

#include "extractor/updates/update_download.h"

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
    // A zero-byte read is the end of the file: 64 bytes asked for at offset 80 of a 100-byte file
    // return 20.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Status saveDownloadToFile(FileSystem& fs, FileHandle file, ByteSource& body) {
  try {
    auto buffer = std::make_unique<std::array<std::uint8_t, kDownloadBufferBytes>>();
    for (bool ended = false; !ended;) {
      std::size_t filled = 0;
      while (filled < buffer->size()) {
        auto got = body.read(std::as_writable_bytes(std::span(buffer->data() + filled, buffer->size() - filled)));
        if (!got) return fail(Error::ReadFailed);
        if (*got == 0) {
          ended = true;
          break;
        }
        filled += *got;
      }
      // The last piece may be short, or empty when the body ends on a buffer boundary.
      if (filled > 0) HM_TRY(fs.write(file, std::as_bytes(std::span(buffer->data(), filled))));
    }
    return fs.flush(file);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
