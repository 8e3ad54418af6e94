// A small ustar reader for the retained tar of a full-archive update. Headers are split and
// pax records applied by the installer's own tar format code, so both readers see the same
// entries. The tar is read through a 64 KiB buffered reader into a 4 KiB window; every
// header must lie inside the loaded window, so nothing is ever read or moved outside it. Folders and files are created one component at a time below the stage's
// folder handle, never following a link.
#include "extractor/updates/application/retained_tar_extraction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "extractor/archive/tar_format.h"
#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

constexpr std::size_t kReaderBufferBytes = 65536;
constexpr std::size_t kWindowBytes = 4096;
constexpr std::size_t kCompactAfter = 3072;
constexpr std::size_t kMaxLinkTextBytes = 1024;
constexpr std::size_t kFileWriteBufferBytes = 65536;

// Reads the tar front to back through a buffer of its own.
class BufferedTarReader {
 public:
  BufferedTarReader(FileSystem& fs, FileHandle file) : fs_(fs), file_(file), buffer_(kReaderBufferBytes) {}

  // Fills `out` as far as the file allows; returns the bytes given (0 at the end).
  Result<std::size_t> read(std::span<std::byte> out) {
    std::size_t given = 0;
    while (given < out.size()) {
      if (start_ == end_) {
        if (ended_) break;
        HM_TRY_ASSIGN(auto got, fs_.read(file_, buffer_));
        start_ = 0;
        end_ = got;
        if (got == 0) {
          ended_ = true;
          break;
        }
      }
      const std::size_t n = std::min(out.size() - given, end_ - start_);
      std::memcpy(out.data() + given, buffer_.data() + start_, n);
      start_ += n;
      given += n;
    }
    return given;
  }

 private:
  FileSystem& fs_;
  FileHandle file_;
  std::vector<std::byte> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// The 4 KiB window over the reader.
class TarWindow {
 public:
  explicit TarWindow(BufferedTarReader& reader) : reader_(reader) {}

  // Before a header: compact once the read position has passed 3072 bytes, then load as
  // much as the window holds.
  Status compactAndFill() {
    if (pos_ > kCompactAfter) {
      std::memmove(bytes_.data(), bytes_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    return fill();
  }

  std::size_t available() const noexcept { return end_ - pos_; }
  const std::byte* current() const noexcept { return bytes_.data() + pos_; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  // Hands out the next piece of at most `limit` bytes, refilling an exhausted window;
  // an empty piece means the tar has ended.
  Result<std::span<const std::byte>> next(std::uint64_t limit) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      HM_TRY(fill());
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, end_ - pos_));
    std::span<const std::byte> piece(bytes_.data() + pos_, n);
    pos_ += n;
    return piece;
  }

  // Passes over `count` bytes; `UnexpectedEndOfStream` when the tar ends first.
  Status skip(std::uint64_t count) {
    while (count > 0) {
      HM_TRY_ASSIGN(auto piece, next(count));
      if (piece.empty()) return fail(Error::UnexpectedEndOfStream);
      count -= piece.size();
    }
    return {};
  }

 private:
  Status fill() {
    if (end_ == kWindowBytes) return {};
    HM_TRY_ASSIGN(auto got, reader_.read(std::span<std::byte>(bytes_.data() + end_, kWindowBytes - end_)));
    end_ += got;
    return {};
  }

  BufferedTarReader& reader_;
  std::array<std::byte, kWindowBytes> bytes_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// Absolute, drive-qualified, or holding a ".." component.
bool escapesStage(std::string_view path) noexcept {
  if (isSeparator(path.front())) return true;
  if (path.size() > 1 && path[1] == ':') return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t stop = start;
    while (stop < path.size() && !isSeparator(path[stop])) ++stop;
    if (path.substr(start, stop - start) == "..") return true;
    start = stop + 1;
  }
  return false;
}

// The components of `path`, empty and "." ones dropped.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t stop = start;
    while (stop < path.size() && !isSeparator(path[stop])) ++stop;
    std::string_view part = path.substr(start, stop - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = stop + 1;
  }
  return parts;
}

// Every component passes the archive path rule that the installer's reader applies to its
// paths ('\' stays a separator here, as this reader has always taken it): a component
// such as "a:b" would otherwise name an alternate data stream inside the stage, and a
// reserved or trailing-dot name one that Windows tools cannot remove.
Status checkComponents(std::string_view path) {
  for (std::string_view part : componentsOf(path)) HM_TRY(validateArchivePath(part));
  return {};
}

// The text before the last separator, or empty when the path has none.
std::string_view parentText(std::string_view path) noexcept {
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  if (i == 0) return {};
  return path.substr(0, i - 1);
}

// Opens (making where missing) every folder of `parts` below `stage`; returns a handle of
// the last one (of the stage itself when `parts` is empty).
Result<UniqueFileHandle> makeFolders(FileSystem& fs, FileHandle stage,
                                     std::span<const std::string_view> parts) {
  HM_TRY_ASSIGN(auto current, openDirectoryOwned(fs, stage, "."));
  for (std::string_view part : parts) {
    auto child = openDirectoryOwned(fs, current.get(), part);
    if (!child && child.error() == Error::FileNotFound) {
      auto made = fs.makeDirectory(current.get(), part);
      // Another entry of the same tar may not have made it, but a name that appeared
      // meanwhile is opened as it is (never followed if it is a link).
      if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
      child = openDirectoryOwned(fs, current.get(), part);
    }
    if (!child) return fail(child.error());
    current = std::move(*child);
  }
  return current;
}

void writeQuotedLine(std::string_view prefix, std::string_view path) {
  try {
    std::string line(prefix);
    line.append(path).append("'");
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

void writeFailureLine(std::string_view prefix, std::string_view path, Error error) {
  try {
    std::string line(prefix);
    line.append(path).append("': error.").append(errorName(error));
    writeDiagnosticLine(line);
  } catch (...) {
  }
}

Status extractFile(FileSystem& fs, FileHandle stage, TarWindow& window, std::string_view path,
                   std::uint64_t size, std::span<std::byte> writeBuffer) {
  // A file needs a name of its own: nothing after the last separator is no file name.
  const auto parts = componentsOf(path);
  if (parts.empty() || isSeparator(path.back())) return fail(Error::InvalidArchivePath);
  const std::string_view parent = parentText(path);
  std::span<const std::string_view> folders(parts.data(), parts.size() - 1);
  UniqueFileHandle folder;
  if (!parent.empty()) {
    writeQuotedLine("DEBUG: Creating parent dir: '", parent);
    auto made = makeFolders(fs, stage, folders);
    if (!made) {
      reportParentDirCreateFailure(parent, made.error());
      return fail(made.error());
    }
    folder = std::move(*made);
  } else {
    HM_TRY_ASSIGN(auto made, makeFolders(fs, stage, folders));
    folder = std::move(made);
  }

  writeQuotedLine("DEBUG: Creating file: '", path);
  CreateFileOptions options;
  options.mode = CreateMode::truncateOrCreate;
  auto file = createFileOwned(fs, folder.get(), parts.back(), options);
  if (!file) {
    writeFailureLine("ERROR: Failed to create file '", path, file.error());
    return fail(file.error());
  }
  BufferedFileWriter writer(fs, file->get(), writeBuffer);
  std::uint64_t left = size;
  while (left > 0) {
    HM_TRY_ASSIGN(auto piece, window.next(left));
    if (piece.empty()) return fail(Error::UnexpectedEndOfStream);
    HM_TRY(writer.write(piece));
    left -= piece.size();
  }
  HM_TRY(writer.finish());
  HM_TRY(window.skip(tarPaddingAfter(size)));
  return {};
}

// `linkTarget` is what the headers name (a pax "linkpath" record or the link-name field);
// a link whose data holds its target announces that instead.
Status skipSymlink(FileSystem& fs, FileHandle stage, TarWindow& window, std::string_view path,
                   std::string_view linkTarget, std::uint64_t size) {
  std::string linkText;
  const std::uint64_t textBytes = std::min<std::uint64_t>(size, kMaxLinkTextBytes);
  while (linkText.size() < textBytes) {
    HM_TRY_ASSIGN(auto piece, window.next(textBytes - linkText.size()));
    if (piece.empty()) return fail(Error::UnexpectedEndOfStream);
    linkText.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  if (size == 0) linkText = linkTarget;
  const auto parts = componentsOf(path);
  if (parts.empty()) return fail(Error::InvalidArchivePath);
  if (parts.size() > 1) {
    HM_TRY(makeFolders(fs, stage, std::span<const std::string_view>(parts.data(), parts.size() - 1)));
  }
  std::string line("Skipping symlink creation on Windows: ");
  line.append(path).append(" -> ").append(linkText);
  writeDiagnosticLine(line);
  // The rest of the data and its padding, read through the window like file data.
  HM_TRY(window.skip(size - textBytes));
  return window.skip(tarPaddingAfter(size));
}

// The body of an extended header, read through the window like file data.
Result<std::string> readExtensionBody(TarWindow& window, std::uint64_t size) {
  if (size > kMaxTarExtensionBytes) return fail(Error::TarExtensionTooLarge);
  std::string body;
  while (body.size() < size) {
    HM_TRY_ASSIGN(auto piece, window.next(size - body.size()));
    if (piece.empty()) return fail(Error::UnexpectedEndOfStream);
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  HM_TRY(window.skip(tarPaddingAfter(size)));
  return body;
}

// After the first zero block: the second must follow, and no extended header may be left
// waiting for its entry. What comes after the two blocks is not read.
Status finishArchive(TarWindow& window, const TarExtensionValues& pending) {
  window.advance(kTarBlockSize);
  HM_TRY(window.compactAndFill());
  if (window.available() < kTarBlockSize) return fail(Error::TruncatedTar);
  if (!isZeroBlock(std::span<const std::byte>(window.current(), kTarBlockSize))) {
    return fail(Error::InvalidTarTrailer);
  }
  if (pending.any()) return fail(Error::TruncatedTar);
  return {};
}

Status extractFolder(FileSystem& fs, FileHandle stage, std::string_view path) {
  writeQuotedLine("DEBUG: Creating directory: '", path);
  const auto parts = componentsOf(path);
  auto made = makeFolders(fs, stage, parts);
  if (!made) {
    reportDirectoryCreateFailure(path, made.error());
    return fail(made.error());
  }
  return {};
}

Status extractEntries(FileSystem& fs, FileHandle stage, TarWindow& window) {
  // One write buffer for every file of the archive.
  std::vector<std::byte> writeBuffer(kFileWriteBufferBytes);
  TarExtensionValues pending;
  TarExtensionValues global;
  for (;;) {
    HM_TRY(window.compactAndFill());
    // An archive ends with its two zero blocks; one that simply stops was cut short.
    if (window.available() == 0) return fail(Error::TruncatedTar);
    if (window.available() < kTarBlockSize) return fail(Error::UnexpectedEndOfStream);

    std::span<const std::byte, kTarBlockSize> block(window.current(), kTarBlockSize);
    if (isZeroBlock(block)) return finishArchive(window, pending);
    const TarHeaderFields header = splitTarHeader(block);
    HM_TRY_ASSIGN(auto headerSize, parseTarNumber(header.size));
    char type = header.typeflag;
    if (type == '\0') type = '0';

    if (type == 'x' || type == 'g') {
      window.advance(kTarBlockSize);
      HM_TRY_ASSIGN(auto body, readExtensionBody(window, headerSize));
      HM_TRY(applyPaxRecords(body, type == 'x' ? pending : global));
      continue;
    }

    TarEntryValues entry = resolveTarEntry(header, headerSize, pending, global);
    const std::string path = std::move(entry.path);
    const std::uint64_t size = entry.size;
    // Copied before the entry's own records, which it may view, are cleared.
    const std::string linkTarget(entry.linkName);
    pending.clear();
    if (!path.empty() && escapesStage(path)) return fail(Error::PathTraversal);
    HM_TRY(checkComponents(path));

    switch (type) {
      case '0':
        window.advance(kTarBlockSize);
        HM_TRY(extractFile(fs, stage, window, path, size, writeBuffer));
        break;
      case '2':
        window.advance(kTarBlockSize);
        HM_TRY(skipSymlink(fs, stage, window, path, linkTarget, size));
        break;
      case '5':
        // A folder has no data; a size that says otherwise would have its data read as
        // headers.
        if (size != 0) return fail(Error::InvalidTarSize);
        window.advance(kTarBlockSize);
        if (!path.empty()) HM_TRY(extractFolder(fs, stage, path));
        break;
      default:
        return fail(Error::TarUnsupportedFileType);
    }
  }
}

}  // namespace

Status extractRetainedTar(std::string_view tarPath, std::string_view stagePath, FileSystem& fs) {
  try {
    OpenFileOptions openOptions;
    openOptions.access = FileAccess::read;
    HM_TRY_ASSIGN(auto tar, openFileOwned(fs, FileHandle{}, tarPath, openOptions));
    HM_TRY_ASSIGN(auto info, fs.stat(tar.get()));
    if (info.kind != FileKind::file) return fail(Error::Streaming);

    HM_TRY_ASSIGN(auto stage, openDirectoryOwned(fs, FileHandle{}, stagePath));

    BufferedTarReader reader(fs, tar.get());
    auto window = std::make_unique<TarWindow>(reader);
    return extractEntries(fs, stage.get(), *window);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

void reportParentDirCreateFailure(std::string_view path, Error error) {
  writeFailureLine("ERROR: Failed to create parent dir '", path, error);
}

void reportDirectoryCreateFailure(std::string_view path, Error error) {
  writeFailureLine("ERROR: Failed to create directory '", path, error);
}

}  // namespace hm
