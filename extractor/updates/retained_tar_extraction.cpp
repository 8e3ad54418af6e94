// A small ustar reader for the retained tar of a full-archive update. The tar is read
// through a 64 KiB buffered reader into a 4 KiB window; every header (and every extended
// header's data) must lie inside the loaded window, so nothing is ever read or moved
// outside it. Folders and files are created one component at a time below the stage's
// folder handle, never following a link.
#include "extractor/updates/retained_tar_extraction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "extractor/foundation/diagnostics.h"

namespace hm {
namespace {

constexpr std::size_t kReaderBufferBytes = 65536;
constexpr std::size_t kWindowBytes = 4096;
constexpr std::size_t kCompactAfter = 3072;
constexpr std::size_t kBlock = 512;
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
        auto got = fs_.read(file_, buffer_);
        if (!got) return fail(got.error());
        start_ = 0;
        end_ = *got;
        if (*got == 0) {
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
      auto piece = next(count);
      if (!piece) return fail(piece.error());
      if (piece->empty()) return fail(Error::UnexpectedEndOfStream);
      count -= piece->size();
    }
    return {};
  }

 private:
  Status fill() {
    if (end_ == kWindowBytes) return {};
    auto got = reader_.read(std::span<std::byte>(bytes_.data() + end_, kWindowBytes - end_));
    if (!got) return fail(got.error());
    end_ += *got;
    return {};
  }

  BufferedTarReader& reader_;
  std::array<std::byte, kWindowBytes> bytes_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

std::string_view headerText(const std::byte* header, std::size_t offset, std::size_t length) {
  const char* text = reinterpret_cast<const char*>(header) + offset;
  const void* nul = std::memchr(text, 0, length);
  return std::string_view(text, nul ? static_cast<const char*>(nul) - text : length);
}

// Leading '0's skipped, trailing NULs and spaces ignored, the rest octal; nothing left is 0.
Result<std::uint64_t> parseTarSize(const std::byte* header) {
  std::string_view field(reinterpret_cast<const char*>(header) + 124, 12);
  std::size_t first = 0;
  while (first < field.size() && field[first] == '0') ++first;
  std::size_t last = field.size();
  while (last > first && (field[last - 1] == '\0' || field[last - 1] == ' ')) --last;
  std::uint64_t value = 0;
  for (std::size_t i = first; i < last; ++i) {
    const char c = field[i];
    if (c < '0' || c > '7') return fail(Error::InvalidCharacter);
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return fail(Error::Overflow);
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t paddingAfter(std::uint64_t size) noexcept {
  return (kBlock - size % kBlock) % kBlock;
}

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
  auto current = openDirectoryOwned(fs, stage, ".");
  if (!current) return fail(current.error());
  for (std::string_view part : parts) {
    auto child = openDirectoryOwned(fs, current->get(), part);
    if (!child && child.error() == Error::FileNotFound) {
      auto made = fs.makeDirectory(current->get(), part);
      // Another entry of the same tar may not have made it, but a name that appeared
      // meanwhile is opened as it is (never followed if it is a link).
      if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
      child = openDirectoryOwned(fs, current->get(), part);
    }
    if (!child) return fail(child.error());
    *current = std::move(*child);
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
    auto made = makeFolders(fs, stage, folders);
    if (!made) return fail(made.error());
    folder = std::move(*made);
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
    auto piece = window.next(left);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return fail(Error::UnexpectedEndOfStream);
    HM_TRY(writer.write(*piece));
    left -= piece->size();
  }
  HM_TRY(writer.finish());
  HM_TRY(window.skip(paddingAfter(size)));
  return {};
}

Status skipSymlink(FileSystem& fs, FileHandle stage, TarWindow& window, std::string_view path,
                   std::uint64_t size) {
  std::string linkText;
  const std::uint64_t textBytes = std::min<std::uint64_t>(size, kMaxLinkTextBytes);
  while (linkText.size() < textBytes) {
    auto piece = window.next(textBytes - linkText.size());
    if (!piece) return fail(piece.error());
    if (piece->empty()) return fail(Error::UnexpectedEndOfStream);
    linkText.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  const auto parts = componentsOf(path);
  if (parts.size() > 1) {
    auto made = makeFolders(fs, stage, std::span<const std::string_view>(parts.data(), parts.size() - 1));
    if (!made) return fail(made.error());
  }
  std::string line("Skipping symlink creation on Windows: ");
  line.append(path).append(" -> ").append(linkText);
  writeDiagnosticLine(line);
  // The rest of the data and its padding, read through the window like file data.
  HM_TRY(window.skip(size - textBytes));
  return window.skip(paddingAfter(size));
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
  for (;;) {
    HM_TRY(window.compactAndFill());
    if (window.available() == 0) return {};
    if (window.available() < kBlock) return fail(Error::UnexpectedEndOfStream);

    const std::byte* header = window.current();
    auto size = parseTarSize(header);
    if (!size) return fail(size.error());
    const std::string_view name = headerText(header, 0, 100);
    const bool ustar = std::memcmp(header + 257, "ustar\0", 6) == 0;
    const std::string_view prefix = ustar ? headerText(header, 345, 155) : std::string_view{};
    std::string path;
    if (!prefix.empty()) path.append(prefix).append("/");
    path.append(name);
    char type = static_cast<char>(header[156]);
    if (type == '\0') type = '0';

    if (!path.empty() && escapesStage(path)) return fail(Error::PathTraversal);

    switch (type) {
      case '0':
        if (path.empty() && *size == 0) return {};
        window.advance(kBlock);
        HM_TRY(extractFile(fs, stage, window, path, *size, writeBuffer));
        break;
      case '2':
        if (path.empty() && *size == 0) return {};
        window.advance(kBlock);
        HM_TRY(skipSymlink(fs, stage, window, path, *size));
        break;
      case '5':
        window.advance(kBlock);
        // A folder's size field describes no data in the archive.
        if (!path.empty()) HM_TRY(extractFolder(fs, stage, path));
        break;
      case 'x':
      case 'g': {
        const std::uint64_t room = window.available() - kBlock;
        if (*size > room || paddingAfter(*size) > room - *size) {
          return fail(Error::TarHeadersTooBig);
        }
        window.advance(kBlock + static_cast<std::size_t>(*size + paddingAfter(*size)));
        break;
      }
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
    auto tar = openFileOwned(fs, FileHandle{}, tarPath, openOptions);
    if (!tar) return fail(tar.error());
    auto info = fs.stat(tar->get());
    if (!info) return fail(info.error());
    if (info->kind != FileKind::file) return fail(Error::Streaming);

    auto stage = openDirectoryOwned(fs, FileHandle{}, stagePath);
    if (!stage) return fail(stage.error());

    BufferedTarReader reader(fs, tar->get());
    auto window = std::make_unique<TarWindow>(reader);
    return extractEntries(fs, stage->get(), *window);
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
