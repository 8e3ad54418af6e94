#include "extractor/archive/tar_extractor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "extractor/archive/archive_links.h"
#include "extractor/archive/archive_path_set.h"
#include "extractor/archive/background_work.h"
#include "extractor/archive/parent_folder_cache.h"
#include "extractor/archive/tar_format.h"
#include "extractor/foundation/rooted_access.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {

namespace {

// Size of the shared buffer chunk_, which serves file content, padding, extension bodies and the
// trailer in turn. Views into it last only until the next read.
constexpr std::size_t kChunkBytes = 65'536;
// Files are finished (written, flushed, closed) on this many helper threads. Files up to
// kPooledFileBytes are read whole and written by a helper; larger ones are written here
// as they stream and only flushed and closed by a helper.
constexpr unsigned kWriteThreads = 4;
// 1,048,576 bytes; a file of exactly this size still goes to a helper.
constexpr std::size_t kPooledFileBytes = 1u << 20;
// 8,388,608 bytes, as much as eight of the largest pooled files.
constexpr std::uint64_t kWriteBudgetBytes = 8u << 20;

// The archive stream as the extractor sees it: every byte taken is counted and hashed;
// bytes that are not file content are also collected for the next literal span.
class TarInput {
 public:
  TarInput(ByteReader& reader, std::optional<std::uint64_t> expectedSize, Sha256Lane& archiveHash) noexcept
      : reader_(reader), expected_(expectedSize), archiveHash_(archiveHash) {}

  // Reads up to `buffer.size()` bytes, fewer only at the end of the stream.
  Result<std::size_t> read(std::span<std::byte> buffer, bool record) {
    // With a known size, a request that reaches past the end fails before anything is read: 1024
    // bytes wanted with 512 left is a truncated tar. consumed_ never exceeds expected_, so the
    // subtraction cannot wrap.
    if (expected_ && *expected_ - consumed_ < buffer.size()) return fail(Error::TruncatedTar);
    std::size_t got = 0;
    // A reader may deliver less than asked for, so reading goes on until the buffer is full or 0
    // bytes signal the end.
    while (got < buffer.size()) {
      auto n = reader_.read(buffer.subspan(got));
      if (!n) return fail(Error::ReadFailed);
      if (*n == 0) break;
      got += *n;
    }
    if (consumed_ + got < consumed_) return fail(Error::InvalidTarSize);
    consumed_ += got;
    std::span<const std::byte> taken(buffer.data(), got);
    archiveHash_.update(taken);
    if (record && got != 0) {
      // The same limit that validateRecipe applies, tested here before the bytes are stored so
      // that a long run of literals cannot keep growing memory.
      if (literalTotal_ + got > kMaxRecipeLiteralBytes) return fail(Error::RecipeTooLarge);
      literalTotal_ += got;
      pending_.insert(pending_.end(), taken.begin(), taken.end());
    }
    return got;
  }

  // Reads exactly `buffer.size()` bytes or fails with TruncatedTar.
  Status readExact(std::span<std::byte> buffer, bool record) {
    // When the total size is unknown, read() reports the end of the stream as a short count; this
    // is where that becomes an error.
    HM_TRY_ASSIGN(auto got, read(buffer, record));
    if (got != buffer.size()) return fail(Error::TruncatedTar);
    return {};
  }

  std::uint64_t consumed() const noexcept { return consumed_; }
  std::optional<std::uint64_t> expected() const noexcept { return expected_; }
  // Bytes taken through this reader are neither counted nor hashed, so it suits only a look past
  // the end of the archive.
  ByteReader& rawReader() noexcept { return reader_; }
  Sha256Lane& archiveHash() noexcept { return archiveHash_; }

  // The collected literal bytes as lowercase hex in the arena; the collection restarts.
  std::string_view takePendingHex(RecipeArena& arena, std::uint64_t& size) {
    static constexpr char kHex[] = "0123456789abcdef";
    size = pending_.size();
    char* text = arena.allocate(pending_.size() * 2);
    // The high half of a byte comes first: 0x1f becomes '1', then 'f'.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto b = static_cast<unsigned char>(pending_[i]);
      text[2 * i] = kHex[b >> 4];
      text[2 * i + 1] = kHex[b & 15];
    }
    pending_.clear();
    return std::string_view(text, static_cast<std::size_t>(size) * 2);
  }

 private:
  ByteReader& reader_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t consumed_ = 0;
  Sha256Lane& archiveHash_;
  std::vector<std::byte> pending_;
  // Not reset by takePendingHex, because the limit is for the whole archive and not for one span.
  std::uint64_t literalTotal_ = 0;
};

using ExtensionValues = TarExtensionValues;

// Long-name bodies usually end in a NUL that is not part of the name; several trailing ones are
// removed as well.
std::string_view trimTrailingNulAndNewline(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

class Extraction {
 public:
  Extraction(ByteReader& reader, std::optional<std::uint64_t> expectedSize,
             ExtractionTarget* target)
      : input_(reader, expectedSize, archiveHash_), target_(target), chunk_(kChunkBytes) {
    if (target_ != nullptr) writes_.emplace(*target_->fs, kWriteThreads, kWriteBudgetBytes);
  }

  // A file finished on a helper comes before anything later in the archive: its failure
  // is the result even when reading went on and failed further on.
  Result<ParsedRecipe> run() {
    auto result = runInOrder();
    // When the helpers report no failure, the error from reading stands.
    if (!result && writes_) HM_TRY(writes_->wait());
    return result;
  }

 private:
  Status readExtension(char typeflag, std::uint64_t size);
  Status handleEntry(const TarHeaderFields& header, std::uint64_t headerSize);
  Status claimArchiveRoot(std::string_view top);
  Status recordLink(EntryKind kind, std::string_view entryPath, std::uint32_t mode, std::string_view linkName);
  void recordEntry(EntryKind kind, std::string_view entryPath, std::uint32_t mode,
                   std::optional<std::string_view> linkTarget);
  Status extractFile(std::string_view entryPath, std::uint32_t mode, std::uint64_t size);
  Status makeDirectoryEntry(std::string_view entryPath);
  Status readEndOfArchive();
  void emitLiteralSpan();
  Status copyContent(FileHandle file, std::uint64_t size);
  Result<ParsedRecipe> runInOrder();
  Status extractPooledFile(UniqueFileHandle file, std::size_t entryIndex, std::uint64_t size);
  Status collectBackgroundResults();
  Result<FileHandle> parentFolder(std::string_view entryPath);

  // Requires a target; callers test target_ or hold an open file first.
  FileSystem& fs() const noexcept { return *target_->fs; }

  // Declared before the input that feeds it. Both hashes and the flushes to disk run on
  // helper threads; their results are collected before the recipe is validated.
  Sha256Lane archiveHash_;
  Sha256Lane fileHashes_;
  std::vector<std::size_t> hashedEntries_;  // entry index of each file digest, in order
  TarInput input_;
  ExtractionTarget* target_;
  std::optional<FileWritePool> writes_;
  // The folder that received the previous file.
  std::optional<ParentFolderCache> parents_;
  ParsedRecipe result_;
  std::vector<std::byte> chunk_;
  ExtensionValues pending_;
  ExtensionValues global_;
  std::optional<std::string_view> root_;
  // The entry paths so far and the folders above them, as the file system names them.
  ArchivePathSet paths_;
};

// Turns everything collected since the last file content into one span. Before a file that is at
// least its header block, often preceded by the padding of the file before it.
void Extraction::emitLiteralSpan() {
  RecipeSpan span;
  span.literal_hex = input_.takePendingHex(result_.arena(), span.size);
  result_.recipe.spans.push_back(span);
}

Status Extraction::readExtension(char typeflag, std::uint64_t size) {
  // The limit also keeps the padded body inside chunk_, so kMaxTarExtensionBytes rounded up to a
  // block must not exceed kChunkBytes.
  if (size > kMaxTarExtensionBytes) return fail(Error::TarExtensionTooLarge);
  // Rounds up to whole blocks: 700 becomes (700 + 511) / 512 * 512 = 1024, and 0 stays 0.
  std::uint64_t padded = (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
  std::span<std::byte> body(chunk_.data(), static_cast<std::size_t>(padded));
  HM_TRY(input_.readExact(body, true));
  // The view leaves out the padding. It points into chunk_, so values that must last are copied
  // out of it.
  std::string_view text(reinterpret_cast<const char*>(body.data()), static_cast<std::size_t>(size));
  if (typeflag == 'L' || typeflag == 'K') {
    std::string value(trimTrailingNulAndNewline(text));
    (typeflag == 'L' ? pending_.path : pending_.linkPath) = std::move(value);
    return {};
  }
  return applyPaxRecords(text, typeflag == 'x' ? pending_ : global_);
}

Status Extraction::copyContent(FileHandle file, std::uint64_t size) {
  std::uint64_t left = size;
  while (left != 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
    std::span<std::byte> bytes(chunk_.data(), piece);
    // Not recorded as literal, since the file's own span stands for these bytes.
    HM_TRY(input_.readExact(bytes, false));
    fileHashes_.update(bytes);
    if (file) HM_TRY(fs().write(file, bytes));
    left -= piece;
  }
  return {};
}

Status Extraction::extractFile(std::string_view entryPath, std::uint32_t mode, std::uint64_t size) {
  UniqueFileHandle file;
  if (target_ != nullptr) {
    HM_TRY_ASSIGN(auto parent, parentFolder(entryPath));
    CreateFileOptions options;
    options.mode = CreateMode::exclusive;
    options.access = FileAccess::write;
    HM_TRY_ASSIGN(auto created, createFileOwned(fs(), parent, archivePathLeaf(entryPath), options));
    file = std::move(created);
  }
  std::uint64_t tarOffset = input_.consumed();
  emitLiteralSpan();
  RecipeSpan fileSpan;
  fileSpan.path = entryPath;
  fileSpan.size = size;
  result_.recipe.spans.push_back(fileSpan);

  const std::size_t entryIndex = result_.recipe.entries.size();
  if (file && size <= kPooledFileBytes) {
    HM_TRY(extractPooledFile(std::move(file), entryIndex, size));
  } else {
    HM_TRY(copyContent(file.get(), size));
    std::size_t fill = tarPaddingAfter(size);
    HM_TRY(input_.readExact(std::span<std::byte>(chunk_.data(), fill), true));
    // Flushed to disk and closed in the background; extraction succeeds only once every
    // file has been flushed.
    if (file) writes_->finish(entryIndex, std::move(file), {}, false);
    fileHashes_.endDigest();
    hashedEntries_.push_back(entryIndex);
  }
  RecipeEntry entry;
  entry.path = entryPath;
  entry.kind = EntryKind::file;
  entry.mode = mode;
  entry.size = size;
  entry.tar_offset = tarOffset;
  result_.recipe.entries.push_back(entry);
  return {};
}

// The content is read whole and handed to a helper with the file. When reading fails, the
// bytes read so far are written here first (and, with the content complete, flushed), so
// that a failure of the file itself still comes before the failure of the stream.
Status Extraction::extractPooledFile(UniqueFileHandle file, std::size_t entryIndex, std::uint64_t size) {
  if (writes_->failed()) return fail(Error::Unexpected);  // run() reports the helper's failure
  std::vector<std::byte> content = writes_->buffer(static_cast<std::size_t>(size));
  std::size_t done = 0;
  auto writeHere = [&](Error readError, bool complete) -> Status {
    HM_TRY(fs().write(file.get(), std::span<const std::byte>(content.data(), done)));
    if (complete) HM_TRY(fs().flush(file.get()));
    return fail(readError);
  };
  while (done < content.size()) {
    std::size_t piece = std::min(content.size() - done, kChunkBytes);
    Status read = input_.readExact(std::span<std::byte>(content.data() + done, piece), false);
    if (!read) return writeHere(read.error(), false);
    done += piece;
  }
  std::size_t fill = tarPaddingAfter(size);
  Status padded = input_.readExact(std::span<std::byte>(chunk_.data(), fill), true);
  if (!padded) return writeHere(padded.error(), true);
  writes_->finish(entryIndex, std::move(file), std::move(content), true);
  return {};
}

Result<FileHandle> Extraction::parentFolder(std::string_view entryPath) {
  if (!parents_) parents_.emplace(fs(), target_->root.get(), true);
  return parents_->parentOf(entryPath);
}

Status Extraction::makeDirectoryEntry(std::string_view entryPath) {
  HM_TRY_ASSIGN(auto parent, openArchiveParentDir(fs(), target_->root.get(), entryPath, true));
  std::string_view name = archivePathLeaf(entryPath);
  auto made = fs().makeDirectory(parent.get(), name);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  // An existing name is fine only when it is a folder (opening it as one tells).
  HM_TRY(openDirectoryOwned(fs(), parent.get(), name));
  return {};
}

namespace {

// The entry's name with any leading "./" and trailing '/' taken off.
std::string_view normalizedEntryName(std::string_view name) noexcept {
  while (name.size() >= 2 && name.starts_with("./")) name.remove_prefix(2);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // "././bin/" gives "bin", while a bare "./" gives an empty name, which is left to
  // validateArchivePath.
  return name;
}

Result<EntryKind> entryKindOf(char typeflag) {
  switch (typeflag) {
    // Old tars mark a regular file with NUL, and '7' is a contiguous file; both are handled like
    // '0'.
    case '\0':
    case '0':
    case '7':
      return EntryKind::file;
    case '1':
      return EntryKind::hardlink;
    case '2':
      return EntryKind::symlink;
    case '5':
      return EntryKind::directory;
    // Devices ('3' and '4') and FIFOs ('6') end here, so the archive is refused rather than the
    // entry skipped.
    default:
      return fail(Error::UnsupportedTarType);
  }
}

}  // namespace

// The first entry names the archive's one top folder (made in the destination when there
// is one); every later entry must lie in it.
Status Extraction::claimArchiveRoot(std::string_view top) {
  if (root_) return top == *root_ ? Status{} : fail(Error::MultipleArchiveRoots);
  root_ = result_.arena().copy(top);
  result_.recipe.root = *root_;
  if (target_ == nullptr) return {};
  HM_TRY(fs().makeDirectory(target_->destination, *root_));
  OpenDirOptions options;
  options.listing = true;
  HM_TRY_ASSIGN(target_->root, openDirectoryOwned(fs(), target_->destination, *root_, options));
  return {};
}

// Used for entries without content, so size is left at its default and tar_offset is the position
// just after the header. entryPath is stored as it is and must already lie in the arena; the link
// target is copied here.
void Extraction::recordEntry(EntryKind kind, std::string_view entryPath, std::uint32_t mode,
                             std::optional<std::string_view> linkTarget) {
  RecipeEntry entry;
  entry.path = entryPath;
  entry.kind = kind;
  entry.mode = mode;
  if (linkTarget) entry.link_target = result_.arena().copy(*linkTarget);
  entry.tar_offset = input_.consumed();
  result_.recipe.entries.push_back(entry);
}

// A symbolic link's target is checked against where the link lies; a hard link must name
// a path inside the archive's root, and is recorded relative to it. A hard link's name is
// a path of the archive, read as entry names are ("./App/x" is "App/x", as GNU tar writes
// both when archiving "./App"); the recipe keeps the header's own bytes either way.
Status Extraction::recordLink(EntryKind kind, std::string_view entryPath, std::uint32_t mode,
                              std::string_view linkName) {
  if (kind == EntryKind::symlink) {
    HM_TRY(validateLinkTarget(entryPath, linkName));
    recordEntry(kind, entryPath, mode, linkName);
    return {};
  }
  linkName = normalizedEntryName(linkName);
  if (linkName.size() <= root_->size() || !linkName.starts_with(*root_) || linkName[root_->size()] != '/') {
    return fail(Error::InvalidLinkTarget);
  }
  std::string_view rest = linkName.substr(root_->size() + 1);
  HM_TRY(validateArchivePath(rest));
  recordEntry(kind, entryPath, mode, rest);
  return {};
}

Status Extraction::handleEntry(const TarHeaderFields& header, std::uint64_t headerSize) {
  TarEntryValues entry = resolveTarEntry(header, headerSize, pending_, global_);
  std::string_view normal = normalizedEntryName(entry.path);
  HM_TRY(validateArchivePath(normal));

  std::size_t firstSlash = normal.find('/');
  HM_TRY(claimArchiveRoot(normal.substr(0, firstSlash)));

  const std::uint64_t size = entry.size;
  HM_TRY_ASSIGN(auto modeField, parseTarNumber(header.mode));
  auto mode = static_cast<std::uint32_t>(modeField & 0777);
  const std::string_view linkName = entry.linkName;
  HM_TRY_ASSIGN(EntryKind kind, entryKindOf(header.typeflag));
  if (kind != EntryKind::file && size != 0) return fail(Error::InvalidTarSize);

  if (firstSlash == std::string_view::npos) {
    if (kind != EntryKind::directory) return fail(Error::InvalidArchiveRoot);
    result_.recipe.root_mode = mode;
    return {};
  }
  if (result_.recipe.entries.size() >= kMaxRecipeEntries) return fail(Error::TooManyArchiveEntries);
  std::string_view entryPath = result_.arena().copy(normal.substr(firstSlash + 1));
  // Refused before anything of it is written: a path that names, on Windows, a file or
  // folder of another entry or spelling would merge the two on disk.
  HM_TRY(paths_.addFoldersAbove(entryPath));
  HM_TRY(paths_.addEntry(entryPath, kind));

  switch (kind) {
    case EntryKind::file:
      return extractFile(entryPath, mode, size);
    case EntryKind::directory:
      if (target_ != nullptr) HM_TRY(makeDirectoryEntry(entryPath));
      recordEntry(kind, entryPath, mode, std::nullopt);
      return {};
    case EntryKind::symlink:
    case EntryKind::hardlink:
      return recordLink(kind, entryPath, mode, linkName);
  }
  return {};
}

Status Extraction::readEndOfArchive() {
  std::array<std::byte, kTarBlockSize> block;
  // The caller has read the first zero block of the trailer; this is the second, and both are
  // required.
  HM_TRY(input_.readExact(block, true));
  if (!isZeroBlock(block)) return fail(Error::InvalidTarTrailer);

  if (auto expected = input_.expected()) {
    while (input_.consumed() < *expected) {
      std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(*expected - input_.consumed(), kChunkBytes));
      std::span<std::byte> bytes(chunk_.data(), piece);
      // Trailing zeros are recorded too, so the recipe can reproduce them, and they count toward
      // the literal limit.
      HM_TRY(input_.readExact(bytes, true));
      if (!isZeroBlock(bytes)) return fail(Error::InvalidTarTrailer);
    }
  } else {
    for (;;) {
      HM_TRY_ASSIGN(auto got, input_.read(chunk_, true));
      if (!isZeroBlock(std::span<const std::byte>(chunk_.data(), got))) {
        return fail(Error::InvalidTarTrailer);
      }
      // read() fills the buffer unless the stream has ended, so a short count marks the end.
      if (got < chunk_.size()) break;
    }
  }
  // Matters for streams of unknown size, such as one with 100 stray zero bytes at the end; a known
  // size was tested at the start.
  if (input_.consumed() % kTarBlockSize != 0) return fail(Error::InvalidTarSize);

  // Checks that the reader ends where the expected size says. The byte goes through the raw reader
  // so that it changes neither the count nor the archive hash.
  if (input_.expected() && target_ != nullptr) {
    std::byte extra[1];
    HM_TRY_ASSIGN(auto got, input_.rawReader().read(extra));
    if (got != 0) return fail(Error::InvalidTarTrailer);
  }
  // An archive with no entry has no root, and an extension header left over at the end describes
  // an entry that never came.
  if (!root_ || pending_.any()) return fail(Error::TruncatedTar);
  return {};
}

Status Extraction::collectBackgroundResults() {
  parents_.reset();
  if (writes_) {
    // Waiting comes first: digests are complete, and write failures known, only after the helpers
    // are done.
    HM_TRY(writes_->wait());
    for (auto& [entry, digest] : writes_->takeDigests()) {
      result_.recipe.entries[entry].sha256 = result_.arena().copy(digest);
    }
  }
  HM_TRY_ASSIGN(auto files, fileHashes_.digests());
  // Digests are matched to entries by position alone, so differing counts would give files the
  // wrong hashes.
  if (files.size() != hashedEntries_.size()) return fail(Error::Unexpected);
  for (std::size_t i = 0; i < files.size(); ++i) {
    result_.recipe.entries[hashedEntries_[i]].sha256 = result_.arena().copy(files[i]);
  }
  // Ended only now, after the last trailer byte has been hashed.
  archiveHash_.endDigest();
  HM_TRY_ASSIGN(auto archive, archiveHash_.digests());
  if (archive.size() != 1) return fail(Error::Unexpected);
  result_.recipe.archive_sha256 = result_.arena().copy(archive.front());
  return {};
}

Result<ParsedRecipe> Extraction::runInOrder() {
  if (auto expected = input_.expected()) {
    if (*expected < 1024 || *expected % kTarBlockSize != 0) return fail(Error::InvalidTarSize);
  }
  std::array<std::byte, kTarBlockSize> block;
  for (;;) {
    if (input_.expected() && input_.consumed() >= *input_.expected()) {
      return fail(Error::TruncatedTar);
    }
    HM_TRY(input_.readExact(block, true));
    if (isZeroBlock(block)) break;
    // Tested before any header field is used, so a damaged size or type is not acted on.
    HM_TRY(checkTarHeaderChecksum(block));
    TarHeaderFields header = splitTarHeader(block);
    HM_TRY_ASSIGN(auto size, parseTarNumber(header.size));
    char type = header.typeflag;
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      HM_TRY(readExtension(type, size));
      // Skips the clear() below, so several extension headers add up: an 'L' followed by a 'K'
      // gives both the path and the link target of the next entry.
      continue;
    }
    HM_TRY(handleEntry(header, size));
    pending_.clear();
  }
  HM_TRY(readEndOfArchive());
  // Holds the last padding and the whole trailer. Without it the spans would stop short of
  // archive_size and validateRecipe would fail.
  emitLiteralSpan();

  HM_TRY(collectBackgroundResults());
  Recipe& recipe = result_.recipe;
  recipe.schema_version = 1;
  recipe.archive_size = input_.consumed();
  HM_TRY(validateRecipe(recipe));
  // Comes after validation, which has established that each hard link names a file entry and that
  // no path runs through a link.
  if (target_ != nullptr && !recipe.entries.empty()) HM_TRY(createArchiveLinks(*target_, recipe));
  // A member is not moved implicitly on return, so the move is spelled out; result_ must not be
  // used afterwards.
  return std::move(result_);
}

}  // namespace

Result<ParsedRecipe> extractArchiveRecordingRecipe(ByteReader& reader,
                                                   std::optional<std::uint64_t> expectedSize,
                                                   ExtractionTarget* target) {
  // Tested here because the Extraction constructor already dereferences fs.
  if (target != nullptr && target->fs == nullptr) return fail(Error::InvalidArguments);
  try {
    Extraction extraction(reader, expectedSize, target);
    return extraction.run();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace hm
