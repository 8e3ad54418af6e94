// The one unpack of a Zstandard-compressed tar into a stage: what it leaves in the stage,
// which error it reports when the decoder and the tar reader both fail, that the error
// does not depend on how the compressed bytes arrive, and that it leaves no handle of its
// own open either way.
#include <gtest/gtest.h>

#include <zstd.h>

#include <string>
#include <vector>

#include "extractor/archive/stage_unpack.h"
#include "tests/archive/archive_test_helpers.h"
#include "tests/support/piece_reader.h"
#include "tests/support/tar_builder.h"
#include "tests/support/zstd_frames.h"

namespace hm::test {
namespace {

std::string bundleTar() {
  return TarBuilder()
      .dir("App")
      .dir("App/bin")
      .file("App/bin/launcher.exe", "launcher", 0755)
      .file("App/notes.txt", std::string(3000, 'n'))
      .end()
      .bytes();
}

Result<ParsedRecipe> unpack(MemoryStage& stage, const std::string& compressed,
                            const StageUnpackOptions& options = {}) {
  MemoryReader reader(compressed);
  return unpackIntoStage(stage.fs, reader, stage.stage, options);
}

TEST(StageUnpack, UnpacksAndWritesTheRecipeIntoTheStage) {
  const std::string tar = bundleTar();
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "recipe written" : "recipe only returned");
    MemoryStage stage;
    StageUnpackOptions options;
    if (written) options.recipePath = "b2.recipe.json";
    auto recipe = unpack(stage, rawFrame(tar, {.checksum = true}), options);
    ASSERT_TRUE(recipe) << errorName(recipe.error());
    EXPECT_EQ(recipe->recipe.archive_size, tar.size());
    EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\bin\\launcher.exe"), std::optional<std::string>("launcher"));
    EXPECT_EQ(stage.rebuild(recipe->recipe, "App"), Result<std::string>(tar));
    if (written) {
      std::string document;
      StringWriter writer(document);
      ASSERT_TRUE(writeRecipeJson(recipe->recipe, writer));
      EXPECT_EQ(stage.fs.namesIn("C:\\stage"), (std::vector<std::string>{"App", "b2.recipe.json"}));
      EXPECT_EQ(stage.fs.fileContent("C:\\stage\\b2.recipe.json"), std::optional<std::string>(document));
    } else {
      EXPECT_EQ(stage.fs.namesIn("C:\\stage"), std::vector<std::string>{"App"});
    }
    stage.expectNothingOutside("after the unpack");
  }
}

// A decoder that fails makes the tar reader fail too, with a read error of its own that
// says less: the decoder's error is the one reported. A stream that decodes well reports
// the tar reader's.
TEST(StageUnpack, TheDecodersErrorComesFirst) {
  const std::string tar = bundleTar();
  const std::string frame = rawFrame(tar, {.checksum = true});
  struct Case {
    const char* what;
    std::string compressed;
    StageUnpackOptions options;
    const char* error;
  };
  const Case cases[] = {
      {"the stream stops inside the frame", frame.substr(0, frame.size() / 2), {}, "UnexpectedEndOfStream"},
      {"not Zstandard at all", tar, {}, "MalformedZstdStream"},
      {"a wrong content checksum", rawFrame(tar, {.checksum = true, .checksumOverride = 7}), {},
       "ZstdChecksumMismatch"},
      {"a 16 MiB window", rawFrame(tar, {.windowDescriptor = windowDescriptorOf(24)}), {}, "ZstdWindowTooLarge"},
      {"a tar shorter than expected", frame, {.expectedTarSize = tar.size() + 512}, "TruncatedTar"},
      {"a tar beyond the limit", frame, {.tarLimit = tar.size() - 1024}, "TruncatedTar"},
      {"a second top-level folder", rawFrame(TarBuilder().dir("App").dir("Other").end().bytes()), {},
       "MultipleArchiveRoots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStage stage;
    StageUnpackOptions options = c.options;
    options.recipePath = "b2.recipe.json";
    EXPECT_EQ(outcome(unpack(stage, c.compressed, options)), c.error);
    EXPECT_FALSE(stage.fs.exists("C:\\stage\\b2.recipe.json"));
    stage.expectNothingOutside(c.what);
  }
}

// A download hands the unpack its body as it arrives, in pieces of any size. What the
// decoder hands the tar reader before it fails, and so the error, must not depend on them.
TEST(StageUnpack, ABrokenStreamHasOneErrorHoweverItArrives) {
  const std::string tar = bundleTar();
  std::string letters(5000, '\0');
  for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + (i * 7 + 3) % 26);
  const std::uint8_t window8MiB = windowDescriptorOf(23);
  std::string compressed(ZSTD_compressBound(tar.size()), '\0');
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), tar.data(), tar.size(), 3));
  const std::string half = rawFrame(tar.substr(0, 2048), {.windowDescriptor = window8MiB});
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  const Case cases[] = {
      {"declares 4,000 bytes and holds 5,000 (not a tar)",
       rawFrame(letters, {.windowDescriptor = window8MiB, .declaredSize = 4000}), "MalformedZstdStream"},
      {"declares 1,024 bytes fewer than its tar holds",
       rawFrame(tar, {.windowDescriptor = window8MiB, .declaredSize = tar.size() - 1024}), "MalformedZstdStream"},
      {"declares 512 bytes more than its tar holds",
       rawFrame(tar, {.windowDescriptor = window8MiB, .declaredSize = tar.size() + 512, .emptyLastBlock = true}),
       "MalformedZstdStream"},
      {"a wrong content checksum", rawFrame(tar, {.checksum = true, .checksumOverride = 7}), "ZstdChecksumMismatch"},
      {"stops inside its only block", rawFrame(tar).substr(0, tar.size() / 2), "UnexpectedEndOfStream"},
      {"garbage after the frame", compressed + "trailing", "MalformedZstdStream"},
      {"a 16 MiB window in the second frame",
       half + rawFrame(tar.substr(2048), {.windowDescriptor = windowDescriptorOf(24)}), "ZstdWindowTooLarge"},
  };
  const std::vector<std::vector<std::size_t>> arrivals = {{1}, {7}, {512}, {4096}, {65536}, {1, 4095}, {}};
  for (const Case& c : cases) {
    for (const auto& pieces : arrivals) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " +
                   (pieces.empty() ? std::string("the whole") : std::to_string(pieces.front())));
      MemoryStage stage;
      PieceReader reader(c.stream, pieces);
      EXPECT_EQ(outcome(unpackIntoStage(stage.fs, reader, stage.stage, {})), c.error);
      stage.expectNothingOutside(c.what);
    }
  }
}

TEST(StageUnpack, AnEightMebibyteWindowAndTheExactSizeAreAccepted) {
  const std::string tar = bundleTar();
  MemoryStage stage;
  auto recipe = unpack(stage, rawFrame(tar, {.windowDescriptor = windowDescriptorOf(23)}),
                       {.expectedTarSize = tar.size(), .tarLimit = tar.size()});
  ASSERT_TRUE(recipe) << errorName(recipe.error());
  EXPECT_EQ(recipe->recipe.archive_size, tar.size());
}

// An archive whose top-level folder carries the recipe's name leaves no room for the
// recipe: the folder is not replaced and no temporary file stays behind.
TEST(StageUnpack, ARecipeNameTakenByTheArchiveFails) {
  MemoryStage stage;
  const std::string tar = TarBuilder().dir("b2.recipe.json").file("b2.recipe.json/x", "x").end().bytes();
  EXPECT_EQ(outcome(unpack(stage, rawFrame(tar), {.recipePath = "b2.recipe.json"})), "InvalidUpdatePath");
  EXPECT_EQ(stage.fs.namesIn("C:\\stage"), std::vector<std::string>{"b2.recipe.json"});
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\b2.recipe.json\\x"), std::optional<std::string>("x"));
  stage.expectNothingOutside("after the refused recipe");
}

}  // namespace
}  // namespace hm::test
