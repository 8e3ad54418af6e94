// The one unpack of a Zstandard-compressed tar into a stage, as the installer and the
// full-archive route run it, fed the compressed bytes in pieces as a download hands them
// over. Input: one byte choosing the pieces, then the compressed stream. However the
// stream is cut, the unpack gives the one outcome it gives for the stream in one piece
// (the same error name, or the same recipe), and leaves nothing outside the stage and no
// handle of its own open.

#include <string>
#include <vector>

#include "extractor/archive/stage_unpack.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/piece_reader.h"

namespace {

struct Outcome {
  std::string verdict;  // "ok" or the error's name
  std::string archiveSha256;
  std::uint64_t archiveSize = 0;
};

Outcome unpackInPieces(std::string_view compressed, const std::vector<std::size_t>& pieces) {
  hm::test::MemoryFileSystem fs;
  fs.addDirectory("C:\\stage");
  fs.addFile("C:\\outside.txt", "keep");
  auto stage = fs.openDirectory(hm::FileHandle{}, "C:\\stage");
  HM_FUZZ_CHECK(stage.has_value());
  hm::test::PieceReader reader(compressed, pieces);
  auto recipe = hm::unpackIntoStage(fs, reader, *stage, {});
  HM_FUZZ_CHECK((fs.namesIn("C:\\") == std::vector<std::string>{"outside.txt", "stage"}));
  HM_FUZZ_CHECK(fs.fileContent("C:\\outside.txt") == std::optional<std::string>("keep"));
  HM_FUZZ_CHECK(fs.openHandleCount() == 1);
  fs.close(*stage);
  if (!recipe) return {std::string(hm::errorName(recipe.error()))};
  return {"ok", std::string(recipe->recipe.archive_sha256), recipe->recipe.archive_size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::vector<std::size_t> kPieces[] = {{1}, {3}, {512}, {4096}, {1, 4095}, {7, 1, 64}, {131072}};
  const auto& pieces = kPieces[data[0] % std::size(kPieces)];
  std::string_view compressed = hm::fuzz::asText(data + 1, size - 1);

  const Outcome whole = unpackInPieces(compressed, {});
  const Outcome cut = unpackInPieces(compressed, pieces);
  HM_FUZZ_CHECK(cut.verdict == whole.verdict);
  HM_FUZZ_CHECK(cut.archiveSha256 == whole.archiveSha256 && cut.archiveSize == whole.archiveSize);
  return 0;
}
