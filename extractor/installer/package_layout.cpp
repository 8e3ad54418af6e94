#include "extractor/installer/package_layout.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

// Room behind a metadata marker for the longest metadata and the archive marker.
constexpr std::size_t kSearchWindow = kMaxInstallerMetadataBytes + kArchiveMarker.size();

std::string_view asText(std::span<const std::byte> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The start of the last metadata marker lying wholly within text[0, limit), or npos. The
// search runs backwards with skips (Horspool) since it crosses the whole archive.
std::size_t lastMetadataMarker(std::string_view text, std::size_t limit) {
  static const std::string reversed(kMetadataMarker.rbegin(), kMetadataMarker.rend());
  static const std::boyer_moore_horspool_searcher searcher(reversed.begin(), reversed.end());
  const auto first = std::make_reverse_iterator(text.begin() + static_cast<std::ptrdiff_t>(limit));
  const auto last = std::make_reverse_iterator(text.begin());
  const auto hit = std::search(first, last, searcher);
  if (hit == last) return std::string_view::npos;
  // The hit's first element is the marker's last byte.
  return static_cast<std::size_t>(hit.base() - text.begin()) - kMetadataMarker.size();
}

}  // namespace

std::string_view packageStem(std::string_view fileName) noexcept {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fileName;
  return fileName.substr(0, dot);
}

std::string formatArchiveFileName(std::string_view stem) {
  std::string out(stem);
  out += ".tar.zst";
  return out;
}

std::string formatMetadataFileName(std::string_view stem) {
  std::string out(stem);
  out += ".metadata.json";
  return out;
}

namespace {

// The candidate at metadata marker `m`: the first archive marker in the window behind it
// whose metadata is acceptable. Empty when there is none.
Result<std::optional<EmbeddedPayload>> candidateAt(PackageBytes& file, std::uint64_t m) {
  const std::uint64_t windowStart = m + kMetadataMarker.size();
  const std::uint64_t windowEnd = std::min<std::uint64_t>(file.size(), windowStart + kSearchWindow);
  HM_TRY_ASSIGN(auto bytes, file.view(windowStart, static_cast<std::size_t>(windowEnd - windowStart)));
  const std::string_view window = asText(bytes);
  std::size_t from = 0;
  while (window.size() - from >= kArchiveMarker.size()) {
    std::size_t hit = window.find(kArchiveMarker, from);
    if (hit == std::string_view::npos) break;
    auto parsed = parseInstallerMetadata(window.substr(0, hit));
    if (!parsed && parsed.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    if (parsed && isKnownChannel(parsed->channel)) {
      const std::size_t a = static_cast<std::size_t>(windowStart) + hit;
      return EmbeddedPayload{static_cast<std::size_t>(windowStart), hit, a, a + kArchiveMarker.size()};
    }
    from = hit + kArchiveMarker.size();
  }
  return std::optional<EmbeddedPayload>{};
}

}  // namespace

Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(PackageBytes& file, std::size_t scanWindow) {
  scanWindow = std::max(scanWindow, kMetadataMarker.size() * 2);
  // `limit`: every metadata marker that lies wholly before it is still to be examined.
  std::uint64_t limit = file.size();
  while (limit >= kMetadataMarker.size()) {
    const std::uint64_t start = limit > scanWindow ? limit - scanWindow : 0;
    std::uint64_t localLimit = limit - start;
    for (;;) {
      if (localLimit < kMetadataMarker.size()) break;
      HM_TRY_ASSIGN(auto bytes, file.view(start, static_cast<std::size_t>(limit - start)));
      std::size_t m = lastMetadataMarker(asText(bytes), static_cast<std::size_t>(localLimit));
      if (m == std::string_view::npos) break;
      HM_TRY_ASSIGN(auto candidate, candidateAt(file, start + m));
      if (candidate) return candidate;
      localLimit = m;
    }
    if (start == 0) break;
    // Every marker starting at or after `start` has been examined; one that straddles
    // `start` lies wholly before start + its length - 1.
    limit = start + kMetadataMarker.size() - 1;
  }
  return std::optional<EmbeddedPayload>{};
}

Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(std::span<const std::byte> file) {
  SpanPackageBytes bytes(file);
  return findEmbeddedPayload(bytes, std::max<std::size_t>(file.size(), 1));
}

Result<std::size_t> PackageByteReader::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (current_.empty()) {
    const std::uint64_t size = file_.size();
    if (position_ >= size) return std::size_t{0};
    HM_TRY_ASSIGN(auto next, file_.view(position_, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, size - position_))));
    current_ = next;
  }
  const std::size_t count = std::min(buffer.size(), current_.size());
  std::memcpy(buffer.data(), current_.data(), count);
  current_ = current_.subspan(count);
  position_ += count;
  return count;
}

void printEmbeddedMetadataDump(std::string_view metadata) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string size = std::to_string(metadata.size());
  writeDiagnosticLine("DEBUG: metadata_size=" + size);
  writeDiagnosticLine("DEBUG: Raw metadata bytes (size=" + size + ")");
  std::string hex = "DEBUG: Raw metadata as hex: ";
  std::string escaped = "DEBUG: Raw metadata as string: '";
  for (char c : metadata) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
    hex += ' ';
    if (byte >= 0x20 && byte <= 0x7E) {
      escaped += c;
    } else {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  escaped += '\'';
  writeDiagnosticLine(hex);
  writeDiagnosticLine(escaped);
}

}  // namespace hm
