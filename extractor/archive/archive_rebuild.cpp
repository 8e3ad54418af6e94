#include "extractor/archive/archive_rebuild.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "extractor/archive/background_work.h"
#include "extractor/archive/file_prefetch.h"
#include "extractor/archive/parent_folder_cache.h"
#include "extractor/archive/path_tables.h"
#include "extractor/foundation/input_byte_rules.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/sha256.h"

namespace hm {

namespace {

constexpr std::size_t kPieceBytes = 65'536;
// Files up to this size are read ahead whole, at most the budget of them at a time.
constexpr std::uint64_t kLargestPrefetchedFile = 4u << 20;
constexpr std::uint64_t kPrefetchBudgetBytes = 8u << 20;

// The stream's digest when it is computed, else nothing.
struct ArchiveDigest {
  Sha256Lane* lane;
  void update(std::span<const std::byte> bytes) {
    if (lane) lane->update(bytes);
  }
};

Status writeLiteral(std::string_view hex, std::vector<std::byte>& piece, ArchiveDigest& archiveHash,
                    ByteWriter& writer) {
  while (!hex.empty()) {
    std::size_t chars = std::min<std::size_t>(hex.size(), kPieceBytes * 2) & ~std::size_t{1};
    if (chars == 0) return fail(Error::InvalidCharacter);
    std::size_t bytes = chars / 2;
    for (std::size_t i = 0; i < bytes; ++i) {
      int high = hexDigitValue(hex[2 * i]);
      int low = hexDigitValue(hex[2 * i + 1]);
      if (high < 0 || low < 0) return fail(Error::InvalidCharacter);
      piece[i] = static_cast<std::byte>((high << 4) | low);
    }
    std::span<const std::byte> out(piece.data(), bytes);
    archiveHash.update(out);
    HM_TRY(writer.write(out));
    hex.remove_prefix(chars);
  }
  return {};
}

// Reads `size` bytes of `file` from offset 0 in pieces, handing each to `consume`.
template <class Consume>
Status readWholeFile(FileSystem& fs, FileHandle file, std::uint64_t size,
                     std::vector<std::byte>& piece, Consume&& consume) {
  std::uint64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kPieceBytes));
    std::size_t got = 0;
    while (got < want) {
      HM_TRY_ASSIGN(auto n, fs.readAt(file, offset + got, std::span<std::byte>(piece.data() + got, want - got)));
      if (n == 0) return fail(Error::FileSizeMismatch);  // the file shrank
      got += n;
    }
    HM_TRY(consume(std::span<const std::byte>(piece.data(), want)));
    offset += want;
  }
  return {};
}

Status rebuildInto(FileSystem& fs, const Recipe& recipe, FileHandle root, ByteWriter& writer,
                   bool checkArchiveDigest) {
  HM_TRY(validateRecipe(recipe));
  ExactPathMap<std::size_t> entries;
  entries.reserve(recipe.entries.size());
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) entries.emplace(recipe.entries[i].path, i);

  // Small files are opened, read and hashed ahead on helper threads; large ones are
  // streamed here. The archive digest follows the stream on a helper thread of its own.
  // Results are taken in span order, so the first failure is the one a rebuild reading
  // each file as its span comes up would meet.
  std::vector<FilePrefetcher::File> files;
  for (const RecipeSpan& span : recipe.spans) {
    if (span.path) files.push_back({*span.path, span.size});
  }
  std::vector<std::byte> piece(kPieceBytes);
  std::optional<Sha256Lane> archiveLane;
  if (checkArchiveDigest) archiveLane.emplace();
  ArchiveDigest archiveHash{archiveLane ? &*archiveLane : nullptr};
  FilePrefetcher prefetched(fs, root, std::move(files), treeWorkThreads(), kLargestPrefetchedFile,
                            kPrefetchBudgetBytes);
  ParentFolderCache folders(fs, root, false);
  std::size_t fileIndex = 0;
  for (const RecipeSpan& span : recipe.spans) {
    if (span.literal_hex) {
      HM_TRY(writeLiteral(*span.literal_hex, piece, archiveHash, writer));
      continue;
    }
    const std::size_t index = fileIndex++;
    auto found = entries.find(*span.path);
    if (prefetched.prefetched(index)) {
      PrefetchedFile file = prefetched.take(index);
      if (file.openError) return fail(*file.openError);
      if (found == entries.end()) return fail(Error::InvalidRecipe);
      if (file.readError) return fail(*file.readError);
      archiveHash.update(file.content);
      HM_TRY(writer.write(file.content));
      const RecipeEntry& entry = recipe.entries[found->second];
      if (!entry.sha256 || file.sha256 != *entry.sha256) return fail(Error::FileHashMismatch);
      continue;
    }
    HM_TRY_ASSIGN(auto file, folders.openFile(*span.path));
    HM_TRY_ASSIGN(auto info, fs.stat(file.get()));
    if (info.size != span.size) return fail(Error::FileSizeMismatch);
    if (found == entries.end()) return fail(Error::InvalidRecipe);
    Sha256 fileHash;
    HM_TRY(readWholeFile(fs, file.get(), span.size, piece, [&](std::span<const std::byte> bytes) -> Status {
      archiveHash.update(bytes);
      fileHash.update(bytes);
      return writer.write(bytes);
    }));
    HM_TRY_ASSIGN(auto digest, fileHash.finishHex());
    const RecipeEntry& entry = recipe.entries[found->second];
    if (!entry.sha256 || digest != *entry.sha256) return fail(Error::FileHashMismatch);
  }
  if (!archiveLane) return {};
  archiveLane->endDigest();
  HM_TRY_ASSIGN(auto archive, archiveLane->digests());
  if (archive.front() != recipe.archive_sha256) return fail(Error::ArchiveHashMismatch);
  return {};
}

}  // namespace

Status rebuildArchive(FileSystem& fs, const Recipe& recipe, FileHandle root, ByteWriter& writer,
                      bool checkArchiveDigest) {
  try {
    return rebuildInto(fs, recipe, root, writer, checkArchiveDigest);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> hashOpenFileHex(FileSystem& fs, FileHandle file, std::uint64_t expectedSize) {
  try {
    HM_TRY_ASSIGN(auto info, fs.stat(file));
    if (info.kind != FileKind::file || info.size != expectedSize) {
      return fail(Error::FileSizeMismatch);
    }
    std::vector<std::byte> piece(kPieceBytes);
    Sha256 hash;
    HM_TRY(readWholeFile(fs, file, expectedSize, piece, [&](std::span<const std::byte> bytes) -> Status {
      hash.update(bytes);
      return {};
    }));
    return hash.finishHex();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<std::string> joinArchivePath(std::string_view a, std::string_view b) {
  try {
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a).append("/").append(b);
    return joined;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
