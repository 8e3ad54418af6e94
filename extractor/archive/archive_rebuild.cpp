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

// Also the length of the shared `piece` buffer. writeLiteral and readWholeFile fill up to this
// many bytes without checking its size, so callers must allocate it in full.
constexpr std::size_t kPieceBytes = 65'536;
// Files up to this size are read ahead whole, at most the budget of them at a time.
constexpr std::uint64_t kLargestPrefetchedFile = 4u << 20;
constexpr std::uint64_t kPrefetchBudgetBytes = 8u << 20;

// Where the rebuilt stream goes: the caller's writer, and the stream's digest when it is
// computed.
struct RebuildOutput {
  ByteWriter& writer;
  Sha256Lane* archiveLane;
  Status write(std::span<const std::byte> bytes) {
    if (archiveLane) archiveLane->update(bytes);
    return writer.write(bytes);
  }
};

Status writeLiteral(std::string_view hex, std::vector<std::byte>& piece, RebuildOutput& out) {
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
    HM_TRY(out.write(std::span<const std::byte>(piece.data(), bytes)));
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

// Each recipe entry's index by its path.
ExactPathMap<std::size_t> entriesByPath(const Recipe& recipe) {
  ExactPathMap<std::size_t> entries;
  entries.reserve(recipe.entries.size());
  for (std::size_t i = 0; i < recipe.entries.size(); ++i) entries.emplace(recipe.entries[i].path, i);
  return entries;
}

// The file spans in stream order, for the prefetcher.
std::vector<FilePrefetcher::File> filesOfSpans(const Recipe& recipe) {
  std::vector<FilePrefetcher::File> files;
  for (const RecipeSpan& span : recipe.spans) {
    if (span.path) files.push_back({*span.path, span.size});
  }
  return files;
}

Status checkFileDigest(const RecipeEntry& entry, std::string_view digest) {
  if (!entry.sha256 || digest != *entry.sha256) return fail(Error::FileHashMismatch);
  return {};
}

// A file span read, hashed and held ahead by a helper thread; `entry` is the recipe's
// entry of its path (null when there is none).
Status writePrefetchedSpan(const PrefetchedFile& file, const RecipeEntry* entry, RebuildOutput& out) {
  if (file.openError) return fail(*file.openError);
  if (entry == nullptr) return fail(Error::InvalidRecipe);
  if (file.readError) return fail(*file.readError);
  HM_TRY(out.write(file.content));
  return checkFileDigest(*entry, file.sha256);
}

// A file span streamed here piece by piece, its digest computed on the way.
Status streamFileSpan(FileSystem& fs, ParentFolderCache& folders, const RecipeSpan& span,
                      const RecipeEntry* entry, std::vector<std::byte>& piece, RebuildOutput& out) {
  HM_TRY_ASSIGN(auto file, folders.openFile(*span.path));
  HM_TRY_ASSIGN(auto info, fs.stat(file.get()));
  if (info.size != span.size) return fail(Error::FileSizeMismatch);
  if (entry == nullptr) return fail(Error::InvalidRecipe);
  Sha256 fileHash;
  HM_TRY(readWholeFile(fs, file.get(), span.size, piece, [&](std::span<const std::byte> bytes) -> Status {
    fileHash.update(bytes);
    return out.write(bytes);
  }));
  HM_TRY_ASSIGN(auto digest, fileHash.finishHex());
  return checkFileDigest(*entry, digest);
}

Status checkStreamDigest(Sha256Lane& lane, const Recipe& recipe) {
  lane.endDigest();
  HM_TRY_ASSIGN(auto archive, lane.digests());
  if (archive.front() != recipe.archive_sha256) return fail(Error::ArchiveHashMismatch);
  return {};
}

Status rebuildInto(FileSystem& fs, const Recipe& recipe, FileHandle root, ByteWriter& writer,
                   bool checkArchiveDigest) {
  HM_TRY(validateRecipe(recipe));
  const ExactPathMap<std::size_t> entries = entriesByPath(recipe);
  const auto entryOf = [&](std::string_view path) -> const RecipeEntry* {
    auto found = entries.find(path);
    return found == entries.end() ? nullptr : &recipe.entries[found->second];
  };

  // Small files are opened, read and hashed ahead on helper threads; large ones are
  // streamed here. The archive digest follows the stream on a helper thread of its own.
  // Results are taken in span order, so the first failure is the one a rebuild reading
  // each file as its span comes up would meet.
  std::vector<std::byte> piece(kPieceBytes);
  std::optional<Sha256Lane> archiveLane;
  if (checkArchiveDigest) archiveLane.emplace();
  RebuildOutput out{writer, archiveLane ? &*archiveLane : nullptr};
  FilePrefetcher prefetched(fs, root, filesOfSpans(recipe), treeWorkThreads(), kLargestPrefetchedFile,
                            kPrefetchBudgetBytes);
  ParentFolderCache folders(fs, root, false);
  std::size_t fileIndex = 0;
  for (const RecipeSpan& span : recipe.spans) {
    if (span.literal_hex) {
      HM_TRY(writeLiteral(*span.literal_hex, piece, out));
      continue;
    }
    const std::size_t index = fileIndex++;
    if (prefetched.prefetched(index)) {
      HM_TRY(writePrefetchedSpan(prefetched.take(index), entryOf(*span.path), out));
    } else {
      HM_TRY(streamFileSpan(fs, folders, span, entryOf(*span.path), piece, out));
    }
  }
  if (!archiveLane) return {};
  return checkStreamDigest(*archiveLane, recipe);
}

}  // namespace

// Turns an allocation failure anywhere in the rebuild into OutOfMemory; part of the stream may
// have been written by then.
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

// Puts one slash between the parts without looking at them: "lib" and "x.txt" give "lib/x.txt",
// but an empty first part gives a leading slash.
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
