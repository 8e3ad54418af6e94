#include "extractor/updates/network/download_to_file.h"

#include <array>
#include <memory>
#include <new>

#include "extractor/updates/network/update_download.h"

namespace hm {

Status saveDownloadToFile(FileSystem& fs, FileHandle file, ByteReader& body) {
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
      if (filled > 0) HM_TRY(fs.write(file, std::as_bytes(std::span(buffer->data(), filled))));
    }
    return fs.flush(file);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
