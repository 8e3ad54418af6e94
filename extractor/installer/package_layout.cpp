#include "extractor/installer/package_layout.h"

#include <algorithm>
#include <functional>
#include <string>

#include "extractor/foundation/diagnostics.h"
#include "extractor/foundation/text_rules.h"

namespace hm {
namespace {

// Room behind a metadata marker for the longest metadata and the archive marker.
constexpr std::size_t kSearchWindow = kMaxInstallerMetadataBytes + kArchiveMarker.size();

std::string_view asText(std::span<const std::byte> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

Result<std::optional<EmbeddedPayload>> findEmbeddedPayload(std::span<const std::byte> file) {
  const std::string_view text = asText(file);
  std::size_t limit = text.size();
  while (limit >= kMetadataMarker.size()) {
    // The last metadata marker lying wholly before `limit`.
    std::size_t m = text.rfind(kMetadataMarker, limit - kMetadataMarker.size());
    if (m == std::string_view::npos) break;
    const std::size_t windowStart = m + kMetadataMarker.size();
    const std::size_t windowEnd = std::min(text.size(), windowStart + kSearchWindow);
    std::size_t from = windowStart;
    while (windowEnd - from >= kArchiveMarker.size()) {
      std::string_view window = text.substr(from, windowEnd - from);
      std::size_t hit = window.find(kArchiveMarker);
      if (hit == std::string_view::npos) break;
      const std::size_t a = from + hit;
      auto parsed = parseInstallerMetadata(text.substr(windowStart, a - windowStart));
      if (!parsed && parsed.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      if (parsed && isKnownChannel(parsed->channel)) {
        return EmbeddedPayload{windowStart, a - windowStart, a, a + kArchiveMarker.size()};
      }
      from = a + kArchiveMarker.size();
    }
    limit = m;
  }
  return std::optional<EmbeddedPayload>{};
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
