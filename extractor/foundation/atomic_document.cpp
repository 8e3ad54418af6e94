// Atomic document replacement: write a temporary file beside the target, flush it to
// disk, then rename it over the target.

#include "extractor/foundation/atomic_document.h"

#include <array>
#include <cstddef>
#include <string>

#include "extractor/foundation/secure_random.h"
#include "extractor/foundation/sha256.h"

namespace hm {
namespace {

// Guards against a random source that keeps answering the same bytes.
constexpr int kMaxNameAttempts = 64;

Result<std::string> randomTempName() {
  std::array<std::uint8_t, 8> bytes{};
  HM_TRY(fillSecureRandom(std::as_writable_bytes(std::span<std::uint8_t>(bytes))));
  return toLowerHex(bytes);
}

Status writeAndFlush(FileSystem& fs, FileHandle file, std::string_view content) {
  std::array<std::byte, 64 * 1024> buffer;
  BufferedFileWriter writer(fs, file, buffer);
  HM_TRY(writer.write(content));
  HM_TRY(writer.finish());
  return fs.flush(file);
}

}  // namespace

Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 std::string_view content) {
  try {
    std::string tempName;
    UniqueFileHandle file;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxNameAttempts) return fail(Error::PathAlreadyExists);
      HM_TRY_ASSIGN(auto candidate, randomTempName());
      auto created = createFileOwned(fs, dir, candidate,
                                     {.mode = CreateMode::exclusive, .access = FileAccess::write,
                                      .share = shareNone, .sequential = true});
      if (created) {
        tempName = std::move(candidate);
        file = std::move(*created);
        break;
      }
      if (created.error() != Error::PathAlreadyExists) return fail(created.error());
    }

    auto written = writeAndFlush(fs, file.get(), content);
    file.reset();
    if (written) written = fs.rename(dir, tempName, dir, name, true);
    if (!written) {
      (void)fs.remove(dir, tempName);
      return written;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status replaceDocumentAtomicallyAtPath(FileSystem& fs, std::string_view absolutePath,
                                       std::string_view content) {
  std::size_t cut = absolutePath.find_last_of("\\/");
  if (cut == std::string_view::npos || cut + 1 == absolutePath.size()) return fail(Error::InvalidPath);
  std::string_view name = absolutePath.substr(cut + 1);
  try {
    // Keep the root's separator ("C:\") when the document lies directly in a drive root.
    std::string parent(absolutePath.substr(0, cut));
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, FileHandle{}, parent));
    return replaceDocumentAtomically(fs, folder.get(), name, content);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
