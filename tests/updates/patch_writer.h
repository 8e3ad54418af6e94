#pragma once
// A minimal writer of patch files for tests: Zstandard frames made with the real encoder
// or laid out by hand (tests/support/zstd_frames.h), and patch headers with any
// field values, hostile ones included.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "extractor/updates/preparation/patch_file.h"
#include "tests/support/zstd_frames.h"

namespace hm::test {

// A patch file in memory whose reads return at most `piece` bytes, so that callers must
// repeat them.
class MemoryPatchFile final : public PositionalFile {
 public:
  explicit MemoryPatchFile(std::string bytes, std::size_t piece = 7000) : bytes_(std::move(bytes)), piece_(piece) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>({out.size(), bytes_.size() - offset, piece_});
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
};

struct ControlRecord {
  std::int64_t add = 0;
  std::int64_t extra = 0;
  std::int64_t seek = 0;
};

// Sign-magnitude little-endian, as the patch header and records store integers.
std::string encodeSignMagnitude(std::int64_t value);
std::string encodeRaw64(std::uint64_t raw);

std::string encodeControl(const std::vector<ControlRecord>& records);

struct FrameOptions {
  int level = 3;
  bool checksum = true;
  int windowLog = 0;  // 0: the encoder's choice
};

// One Zstandard frame of `content`.
std::string zstdFrame(const std::string& content, const FrameOptions& options = {});

// Header + the three sections (each already a frame).
std::string assemblePatch(const std::string& control, const std::string& diff, const std::string& extra,
                          std::int64_t newSize);
std::string assemblePatchRaw(std::uint64_t controlField, std::uint64_t diffField, std::uint64_t sizeField,
                             const std::string& body);

// A patch from `source` to `target`: one record adding over the common length, then the
// rest of the target as extra bytes; the sections compressed with the real encoder.
std::string diffPatch(const std::string& source, const std::string& target);

// The patch for explicit records: the diff and extra bytes as given.
std::string recordPatch(const std::vector<ControlRecord>& records, const std::string& diff,
                        const std::string& extra, std::int64_t newSize);

// `n` bytes of a fixed pseudo-random sequence chosen by `seed`.
std::string randomBytes(std::size_t n, unsigned seed);

}  // namespace hm::test
