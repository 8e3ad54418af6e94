// The helper threads of extraction (the write pool), rebuild (the prefetcher), staged-tree
// verification (the ordered parallel work) and tree removal, with enough files that the
// threads interleave: a failure on a helper is the failure of its file and of the whole
// call, an allocation failure on a helper included, and no handle is left open.

#include <gtest/gtest.h>

#include <string>

#include "extractor/archive/archive_rebuild.h"
#include "extractor/foundation/tree_removal.h"
#include "tests/archive/archive_test_helpers.h"
#include "tests/support/tar_builder.h"

namespace hm {
namespace {

using test::FsOp;
using test::MemoryStage;
using test::TarBuilder;

// Many small files in a few folders, and a hard link and a symbolic link that the
// verification checks on its threads.
std::string manyFiles() {
  TarBuilder tar;
  tar.dir("App/");
  for (int i = 0; i < 120; ++i) {
    tar.file("App/d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::string(2000 + i, static_cast<char>('a' + i % 26)));
  }
  tar.hardlink("App/copy", "App/d0/f0").symlink("App/link", "d1/f1");
  return tar.end().bytes();
}

enum class Piece { extraction, rebuild, verification, removal };

// Runs one piece over a freshly extracted tree (extraction itself over an empty stage),
// after `arm` has set up the failure.
template <class Arm>
std::string runPiece(Piece piece, Arm&& arm) {
  MemoryStage stage;
  const std::string archive = manyFiles();
  std::string result;
  if (piece == Piece::extraction) {
    arm(stage.fs);
    result = test::outcome(stage.extract(archive));
  } else {
    auto recipe = stage.extract(archive);
    EXPECT_TRUE(recipe.has_value()) << errorName(recipe.error());
    if (!recipe) return "setup failed";
    arm(stage.fs);
    if (piece == Piece::rebuild) {
      result = test::outcome(stage.rebuild(recipe->recipe, "App"));
    } else if (piece == Piece::verification) {
      auto root = stage.fs.openDirectory(stage.stage, "App").value();
      result = test::outcome(verifyStagedTree(stage.fs, recipe->recipe, root));
      stage.fs.close(root);
    } else {
      result = test::outcome(removeTreeOnThreads(stage.fs, stage.stage, "App", 4));
    }
  }
  stage.fs.clearFailures();
  stage.expectNothingOutside("after the helpers' failure");
  return result;
}

TEST(HelperThreads, AFailureOnAHelperIsTheFailureOfTheCall) {
  struct Case {
    const char* what;
    Piece piece;
    FsOp op;
    int skip;
  };
  const Case cases[] = {
      {"a file written by the pool", Piece::extraction, FsOp::write, 60},
      {"a file flushed by the pool", Piece::extraction, FsOp::flush, 60},
      {"a file read ahead for the rebuild", Piece::rebuild, FsOp::read, 60},
      {"an entry checked by the verification", Piece::verification, FsOp::stat, 200},
      {"a file deleted by the tree removal", Piece::removal, FsOp::remove, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runPiece(c.piece, [&](test::MemoryFileSystem& fs) { fs.injectFailure(c.op, Error::AccessDenied, c.skip); }),
              "AccessDenied");
    // An allocation that fails on a helper thread is that file's OutOfMemory, never the
    // end of the process.
    EXPECT_EQ(runPiece(c.piece, [&](test::MemoryFileSystem& fs) { fs.injectAllocationFailure(c.op, c.skip); }),
              "OutOfMemory");
  }
}

TEST(HelperThreads, NothingFailingLeavesEveryPieceWhole) {
  for (Piece piece : {Piece::extraction, Piece::rebuild, Piece::verification, Piece::removal}) {
    EXPECT_EQ(runPiece(piece, [](test::MemoryFileSystem&) {}), "ok") << static_cast<int>(piece);
  }
}

}  // namespace
}  // namespace hm
