// The search for the payload behind the installer's program image: any file gives a
// payload or none, and the same answer whatever window size the file is looked at with.

#include <string>

#include "extractor/installer/package_layout.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool sameAnswer(const hm::Result<std::optional<hm::EmbeddedPayload>>& a,
                const hm::Result<std::optional<hm::EmbeddedPayload>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->has_value() != b->has_value()) return false;
  if (!a->has_value()) return true;
  const hm::EmbeddedPayload& x = **a;
  const hm::EmbeddedPayload& y = **b;
  return x.metadataOffset == y.metadataOffset && x.metadataSize == y.metadataSize &&
         x.archiveMarkerOffset == y.archiveMarkerOffset && x.archiveOffset == y.archiveOffset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  auto whole = hm::findEmbeddedPayload(file);
  if (whole && *whole) {
    const hm::EmbeddedPayload& p = **whole;
    HM_FUZZ_CHECK(p.metadataOffset + p.metadataSize <= p.archiveMarkerOffset);
    HM_FUZZ_CHECK(p.archiveMarkerOffset < p.archiveOffset && p.archiveOffset <= size);
  }
  for (std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4097}, size + 1}) {
    hm::SpanPackageBytes bytes(file);
    HM_FUZZ_CHECK(sameAnswer(hm::findEmbeddedPayload(bytes, window), whole));
  }
  return 0;
}
