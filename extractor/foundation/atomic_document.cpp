// Atomic document replacement: write a temporary file beside the target, flush it to
// disk, then rename it over the target.

#include "extractor/foundation/atomic_document.h"

#include <array>
#include <cstddef>
#include <string>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/named_file_sweep.h"
#include "extractor/foundation/secure_random.h"

namespace hm {
namespace {

// Guards against a random source that keeps answering the same bytes.
constexpr int kMaxNameAttempts = 64;
constexpr std::size_t kTemporaryNameDigits = 16;

// The temporary file of one replacement, open for writing; it is renamed over the target
// once it is flushed, or removed.
struct DocumentTemporary {
  std::string name;
  UniqueFileHandle file;
};

// A new random name (a name already taken is replaced by another), created exclusively,
// for writing by this handle alone. `PathAlreadyExists` when the random source keeps
// answering taken names; the file layer's and the random source's errors.
Result<DocumentTemporary> createDocumentTemporary(FileSystem& fs, FileHandle dir, std::string_view prefix) {
  try {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      HM_TRY_ASSIGN(auto digits, secureRandomHex(kTemporaryNameDigits / 2));
      std::string candidate = std::string(prefix) + digits;
      auto created = createFileOwned(fs, dir, candidate,
                                     {.mode = CreateMode::exclusive, .access = FileAccess::write,
                                      .share = shareNone, .sequential = true});
      if (created) return DocumentTemporary{std::move(candidate), std::move(*created)};
      if (created.error() != Error::PathAlreadyExists) return fail(created.error());
    }
    return fail(Error::PathAlreadyExists);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Status writeContentAndFlush(FileSystem& fs, FileHandle file, const DocumentContentWriter& writeContent) {
  try {
    HM_TRY(writeContent(file));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return fs.flush(file);
}

// The sweeps' one way of going through a folder: a file that cannot be taken is named in
// a warning and left for a later run.
void removeTemporariesNamed(FileSystem& fs, FileHandle dir,
                            const std::function<bool(std::string_view)>& isTemporary) noexcept {
  try {
    Status swept = removeNamedFiles(fs, dir, isTemporary, [](const std::string& name, Error error) -> Status {
      writeErrorDiagnostic("Warning: Could not remove interrupted document write " + name + ": ", error);
      return {};
    });
    if (!swept) {
      writeErrorDiagnostic("Warning: Could not remove interrupted document writes: ", swept.error());
    }
  } catch (...) {
  }
}

}  // namespace

bool isDocumentTemporaryName(std::string_view name) noexcept {
  return isLowerHex(name, kTemporaryNameDigits);
}

Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 const DocumentContentWriter& writeContent, TemporaryName naming) {
  std::string prefix;
  if (naming == TemporaryName::afterDocument) prefix = std::string(name) + ".";
  HM_TRY_ASSIGN(auto temp, createDocumentTemporary(fs, dir, prefix));
  Status written = writeContentAndFlush(fs, temp.file.get(), writeContent);
  temp.file.reset();
  if (written) written = fs.rename(dir, temp.name, dir, name, true);
  if (!written) {
    (void)fs.remove(dir, temp.name);
    return written;
  }
  return {};
}

Status replaceDocumentAtomically(FileSystem& fs, FileHandle dir, std::string_view name,
                                 std::string_view content, TemporaryName naming) {
  return replaceDocumentAtomically(fs, dir, name, [&](FileHandle file) -> Status {
    std::array<std::byte, 64 * 1024> buffer;
    BufferedFileWriter writer(fs, file, buffer);
    HM_TRY(writer.write(content));
    return writer.finish();
  }, naming);
}

Status replaceDocumentAtomicallyAtPath(FileSystem& fs, std::string_view absolutePath,
                                       std::string_view content, TemporaryName naming) {
  std::size_t cut = absolutePath.find_last_of("\\/");
  if (cut == std::string_view::npos || cut + 1 == absolutePath.size()) return fail(Error::InvalidPath);
  std::string_view name = absolutePath.substr(cut + 1);
  try {
    // Keep the root's separator ("C:\") when the document lies directly in a drive root.
    std::string parent(absolutePath.substr(0, cut));
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    HM_TRY_ASSIGN(auto folder, openDirectoryOwned(fs, FileHandle{}, parent));
    return replaceDocumentAtomically(fs, folder.get(), name, content, naming);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void removeAbandonedDocumentTemporaries(FileSystem& fs, FileHandle dir) noexcept {
  removeTemporariesNamed(fs, dir, isDocumentTemporaryName);
}

bool isTemporaryOfDocument(std::string_view name, const std::function<bool(std::string_view)>& isDocument) {
  if (name.size() < kTemporaryNameDigits + 2) return false;
  const std::string_view digits = name.substr(name.size() - kTemporaryNameDigits);
  const std::string_view document = name.substr(0, name.size() - kTemporaryNameDigits - 1);
  return name[document.size()] == '.' && isLowerHex(digits, kTemporaryNameDigits) && isDocument(document);
}

void removeAbandonedDocumentTemporaries(FileSystem& fs, FileHandle dir,
                                        const std::function<bool(std::string_view)>& isDocument) noexcept {
  removeTemporariesNamed(fs, dir, [&](std::string_view name) { return isTemporaryOfDocument(name, isDocument); });
}

}  // namespace hm
