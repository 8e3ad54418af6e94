#pragma once
// Pull and push byte streams shared by the archive code and its callers: the tar
// extractor pulls the archive through a ByteReader (a Zstandard decoder, a patched
// archive, a file), and the archive rebuild pushes the exact tar bytes into a ByteWriter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// A source of bytes read front to back.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Places up to buffer.size() bytes into `buffer` and returns how many. A return of 0
  // for a non-empty buffer means the stream has ended; fewer bytes than asked for does
  // not (callers that need a full buffer call again). Errors are the source's own.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// A sink that accepts bytes in order. A write either takes every byte or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write(std::span<const std::byte> bytes) = 0;

  Status writeText(std::string_view text) {
    return write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  }
};

// Reads from a buffer in memory that the caller keeps alive.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}
  explicit MemoryReader(std::string_view bytes) noexcept
      : bytes_(std::as_bytes(std::span<const char>(bytes.data(), bytes.size()))) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
};

// Throws every byte away (verification rebuilds into it).
class DiscardingWriter final : public ByteWriter {
 public:
  Status write(std::span<const std::byte>) override { return {}; }
};

// Counts bytes and fails with `limitError` once more than `limit` have been written.
class CountingWriter final : public ByteWriter {
 public:
  CountingWriter(std::uint64_t limit, Error limitError) noexcept
      : limit_(limit), limitError_(limitError) {}
  Status write(std::span<const std::byte> bytes) override;
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t limit_;
  Error limitError_;
  std::uint64_t count_ = 0;
};

// Appends to a std::string the caller owns (tests, small documents).
class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string& out) noexcept : out_(out) {}
  Status write(std::span<const std::byte> bytes) override;

 private:
  std::string& out_;
};

}  // namespace hm
