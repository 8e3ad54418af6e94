#include "extractor/foundation/capped_file_read.h"

#include <new>

#include "common/capped_read.h"

namespace hm {

Result<std::string> readCappedFile(FileSystem& fs, FileHandle file, std::size_t maxBytes,
                                   std::optional<std::uint64_t> knownSize) {
  try {
    // The callback can only answer nullopt on failure, so the real error is carried out through
    // this variable.
    Error readError = Error::ReadFailed;
    std::string content;
    const auto outcome = common::readCapped(
        [&](std::span<char> buffer) -> std::optional<std::size_t> {
          auto got = fs.read(file, std::as_writable_bytes(buffer));
          if (!got) {
            readError = got.error();
            return std::nullopt;
          }
          return *got;
        },
        maxBytes, knownSize, content);
    switch (outcome) {
      case common::CappedReadOutcome::complete:
        return content;
      case common::CappedReadOutcome::tooLong:
        return fail(Error::StreamTooLong);
      case common::CappedReadOutcome::readFailed:
        break;
    }
    // Reached only after a failed read, with the error the callback stored.
    return fail(readError);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> readRegularFile(FileSystem& fs, FileHandle folder, std::string_view path,
                                    const RegularFileRead& rules) {
  try {
    HM_TRY_ASSIGN(auto file, openFileOwned(fs, folder, path, {.access = FileAccess::read}));
    HM_TRY_ASSIGN(auto info, fs.stat(file.get()));
    if (info.kind == FileKind::directory) return fail(rules.folder);
    if (info.kind != FileKind::file) return fail(rules.notRegularFile);
    if (info.size > rules.maxBytes) return fail(rules.tooLarge);
    return readCappedFile(fs, file.get(), rules.maxBytes, info.size);
  } catch (const std::bad_alloc&) {
    // Also an allocation inside the file layer (the wide form of the path).
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
