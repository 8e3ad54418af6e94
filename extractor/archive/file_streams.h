#pragma once
// Byte streams over open files of a FileSystem, and a read buffer for any ByteReader.

#include <cstdint>
#include <vector>

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// Reads an open file front to back from its current position. The handle stays the
// caller's.
class FileByteReader final : public ByteReader {
 public:
  FileByteReader(FileSystem& fs, FileHandle file) noexcept : fs_(fs), file_(file) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override { return fs_.read(file_, buffer); }

 private:
  FileSystem& fs_;
  FileHandle file_;
};

// Collects small reads of a ByteReader into reads of `bufferBytes`; reads at least as
// large as the buffer go straight through when the buffer is empty.
class BufferedByteReader final : public ByteReader {
 public:
  BufferedByteReader(ByteReader& source, std::size_t bufferBytes);
  Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  ByteReader& source_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes to an open file at its current position through a buffer of `bufferBytes` that it
// owns: the file layer's `BufferedFileWriter` as a ByteWriter. Call finish() to write what
// is left; the handle stays the caller's.
class FileByteWriter final : public ByteWriter {
 public:
  FileByteWriter(FileSystem& fs, FileHandle file, std::size_t bufferBytes)
      : buffer_(bufferBytes), writer_(fs, file, buffer_) {}
  FileByteWriter(const FileByteWriter&) = delete;
  FileByteWriter& operator=(const FileByteWriter&) = delete;
  Status write(std::span<const std::byte> bytes) override { return writer_.write(bytes); }
  Status finish() { return writer_.finish(); }

 private:
  std::vector<std::byte> buffer_;
  BufferedFileWriter writer_;
};

}  // namespace hm
