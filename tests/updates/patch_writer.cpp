/*
 * Builds patch files in memory for tests, from single integers up to whole patches. Integers
 * become eight little-endian bytes, records become a control stream, and the streams are
 * compressed and joined behind a 32-byte header. diffPatch derives its record and sections from
 * two texts, while recordPatch takes them as given, so a test can make them disagree.
 */
#include "tests/updates/patch_writer.h"

#include <zstd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace hm::test {

std::string encodeRaw64(std::uint64_t raw) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((raw >> (8 * i)) & 0xFF);
  return out;
}

// Negating in unsigned arithmetic cannot overflow. The top bit holds the sign and the rest the
// magnitude: -5 becomes 0x8000000000000005, not its two's complement.
std::string encodeSignMagnitude(std::int64_t value) {
  std::uint64_t raw = value < 0 ? (std::uint64_t(1) << 63) | (std::uint64_t(0) - std::uint64_t(value))
                                : std::uint64_t(value);
  return encodeRaw64(raw);
}

std::string encodeControl(const std::vector<ControlRecord>& records) {
  std::string out;
  for (const ControlRecord& r : records) {
    out += encodeSignMagnitude(r.add);
    out += encodeSignMagnitude(r.extra);
    out += encodeSignMagnitude(r.seek);
  }
  return out;
}

std::string zstdFrame(const std::string& content, const FrameOptions& options) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  if (options.windowLog) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  std::size_t n = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  // Freed before the error check, so the throw below does not leak the context.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error("compression failed");
  out.resize(n);
  return out;
}

// The fields are written unchecked, so they may contradict the body. Eight magic bytes and three
// fields put the first section at offset 32.
std::string assemblePatchRaw(std::uint64_t controlField, std::uint64_t diffField, std::uint64_t sizeField,
                             const std::string& body) {
  return "TRDIFF10" + encodeRaw64(controlField) + encodeRaw64(diffField) + encodeRaw64(sizeField) + body;
}

// The length of `extra` has no header field; it is whatever follows the first two sections.
std::string assemblePatch(const std::string& control, const std::string& diff, const std::string& extra,
                          std::int64_t newSize) {
  return assemblePatchRaw(control.size(), diff.size(), static_cast<std::uint64_t>(newSize),
                          control + diff + extra);
}

std::string recordPatch(const std::vector<ControlRecord>& records, const std::string& diff,
                        const std::string& extra, std::int64_t newSize) {
  return assemblePatch(zstdFrame(encodeControl(records)), zstdFrame(diff), zstdFrame(extra), newSize);
}

std::string diffPatch(const std::string& source, const std::string& target) {
  std::size_t common = std::min(source.size(), target.size());
  std::string diff(common, '\0');
  for (std::size_t i = 0; i < common; ++i) {
    // The difference wraps modulo 256: from 'o' (0x6F) to 'n' (0x6E) it is 0xFF, and adding that
    // to the source byte gives the target again.
    diff[i] = static_cast<char>(static_cast<unsigned char>(target[i]) - static_cast<unsigned char>(source[i]));
  }
  // Empty when the target is no longer than the source.
  std::string extra = target.substr(common);
  std::vector<ControlRecord> records{{static_cast<std::int64_t>(common), static_cast<std::int64_t>(extra.size()), 0}};
  return recordPatch(records, diff, extra, static_cast<std::int64_t>(target.size()));
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

}  // namespace hm::test
