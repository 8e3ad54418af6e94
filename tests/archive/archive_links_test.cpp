#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/archive/archive_hard_link.h"
#include "extractor/archive/archive_links.h"
#include "tests/archive/archive_test_helpers.h"
#include "tests/support/tar_builder.h"

namespace hm {
namespace {

using test::MemoryStage;
using test::TarBuilder;

// One archive with the links to look up after unpacking. Paths in folderLinks use backslashes
// because they are looked up in the extracted tree, while the tar entries use forward slashes.
struct LinkCase {
  const char* what;
  TarBuilder tar;
  std::vector<std::pair<std::string, bool>> folderLinks;  // path below C:\stage, folder link?
};

// Whether the fake made the link at `path` as a folder link.
bool isFolderLink(test::MemoryFileSystem& fs, const std::string& path) {
  // A missing link or a wrong kind is recorded as a failure here, and the function still goes on
  // to return false. A case that expects a file link therefore cannot pass by accident when the
  // link is absent.
  auto target = fs.linkTarget(path);
  EXPECT_TRUE(target.has_value()) << path;
  auto kind = fs.kindOf(path);
  EXPECT_EQ(kind, std::optional<FileKind>(FileKind::symlink)) << path;
  return fs.isDirectoryLink(path).value_or(false);
}

// Windows stores whether a link is a folder link when the link is made, so the extractor has to
// settle it from the archive's entries. The table covers targets that come earlier, later, through
// other links, or not at all.
TEST(ArchiveLinks, FolderOrFileLinkDecisions) {
  std::vector<LinkCase> cases;
  // The target is relative to the link's own folder: from App/a, "../b" leads to App/b, which is a
  // folder entry.
  cases.push_back({"link to a folder entry",
                   TarBuilder().dir("App/b/").symlink("App/a/link", "../b").end(), {{"App\\a\\link", true}}});
  // Nothing is found at App/missing, so the link is still made, as a file link. Extraction does
  // not fail on a dangling target.
  cases.push_back({"link to nothing", TarBuilder().dir("App/a/").symlink("App/a/link", "../missing").end(),
                   {{"App\\a\\link", false}}});
  // From App/a, ".." is App itself, so the top-level folder has to count as a folder target as
  // well.
  cases.push_back({"link to the top-level folder", TarBuilder().dir("App/a/").symlink("App/a/link", "..").end(),
                   {{"App\\a\\link", true}}});
  cases.push_back({"link to a file", TarBuilder().file("App/f", "1").symlink("App/l", "f").end(),
                   {{"App\\l", false}}});
  cases.push_back({"link to a hard link", TarBuilder().file("App/f", "1").hardlink("App/h", "App/f").symlink("App/l", "./h").end(),
                   {{"App\\l", false}}});
  // App/d comes after the link that names it, so the decision cannot be taken when the link entry
  // is read.
  cases.push_back({"link listed before its folder",
                   TarBuilder().symlink("App/l", "d").dir("App/d/").end(), {{"App\\l", true}}});
  // l1 leads to App/x/l2, whose "../l3" is read from App/x and gives App/l3, which ends at
  // App/real. All three must be folder links, since each one finally reaches that folder.
  cases.push_back({"chain ending at a folder",
                   TarBuilder().symlink("App/l1", "x/l2").dir("App/x/").symlink("App/x/l2", "../l3")
                       .symlink("App/l3", "real").dir("App/real/").end(),
                   {{"App\\l1", true}, {"App\\x\\l2", true}, {"App\\l3", true}}});
  cases.push_back({"chain ending at a file",
                   TarBuilder().symlink("App/l1", "l2").symlink("App/l2", "f").file("App/f", "1").end(),
                   {{"App\\l1", false}, {"App\\l2", false}}});
  // A folder that exists only because entries lie below it is still a folder.
  cases.push_back({"link to an implicit folder",
                   TarBuilder().file("App/lib/x/y.dll", "1").symlink("App/bin/lib", "../lib/x").end(),
                   {{"App\\bin\\lib", true}}});
  // A link met as a folder on the way is followed as Windows follows it.
  cases.push_back({"path through a link to a folder",
                   TarBuilder().dir("App/Versions/A/Resources/").symlink("App/Versions/Current", "A")
                       .symlink("App/Resources", "Versions/Current/Resources")
                       .symlink("App/Back", "Versions/Current/../A/Resources/x").end(),
                   {{"App\\Versions\\Current", true}, {"App\\Resources", true}, {"App\\Back", false}}});
  // Each case gets a new stage, because the archives share the top-level name App and would
  // otherwise meet each other's trees.
  for (LinkCase& c : cases) {
    MemoryStage stage;
    auto recipe = stage.extract(c.tar.bytes());
    // A failed extraction ends the whole test here, so the cases after it do not run.
    ASSERT_TRUE(recipe.has_value()) << c.what << ": " << errorName(recipe.error());
    for (const auto& [path, folder] : c.folderLinks) {
      EXPECT_EQ(isFolderLink(stage.fs, "C:\\stage\\" + path), folder) << c.what << ": " << path;
    }
    stage.expectNothingOutside(c.what);
  }
}

// Resolving a link chain must stop with an error when it comes back to a link already being
// followed, instead of looping.
TEST(ArchiveLinks, CyclesAndClimbingChainsFail) {
  MemoryStage cycle;
  auto got = cycle.extract(TarBuilder().dir("App/").symlink("App/a", "b").symlink("App/b", "a").end().bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(test::outcome(got), "SymlinkCycle");

  // Here the cycle runs through a folder part of the path: a needs b before it can look for x, and
  // b leads back to a.
  MemoryStage through;
  got = through.extract(TarBuilder().dir("App/").symlink("App/a", "b/x").symlink("App/b", "a").end().bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::SymlinkCycle);

  MemoryStage self;
  got = self.extract(TarBuilder().dir("App/").symlink("App/a", "./a").end().bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(test::outcome(got), "SymlinkCycle");
  // After a failed extraction the sentinel file must be untouched and the stage handle must be the
  // one handle still open.
  self.expectNothingOutside("cycle");
}

// The hard link comes first in the archive and its file lies in a folder that has no entry of its
// own. Making the link in archive order would find no file to link to.
TEST(ArchiveLinks, HardLinksAreMadeAfterEveryFile) {
  MemoryStage stage;
  auto recipe = stage.extract(
      TarBuilder().dir("App/").hardlink("App/early", "App/sub/late").file("App/sub/late", "data").end().bytes());
  ASSERT_TRUE(recipe.has_value()) << errorName(recipe.error());
  // Equal content alone would also pass for a copy, so the identity of the two names is checked
  // first.
  EXPECT_TRUE(stage.fs.sameFile("C:\\stage\\App\\early", "C:\\stage\\App\\sub\\late"));
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\App\\early"), std::optional<std::string>("data"));
}

TEST(ArchiveLinks, ExistingNamesAreNeverReplaced) {
  // A recipe whose link names are already taken in the tree (the link step runs last,
  // so only a tree changed behind the extractor's back can have them).
  MemoryStage stage;
  auto recipe = stage.extract(
      TarBuilder().file("App/f", "1").hardlink("App/h", "App/f").symlink("App/s", "f").end().bytes());
  ASSERT_TRUE(recipe.has_value());
  stage.fs.addDirectory("C:\\stage\\Again");
  stage.fs.addFile("C:\\stage\\Again\\f", "1");
  stage.fs.addFile("C:\\stage\\Again\\h", "mine");
  ExtractionTarget target;
  target.fs = &stage.fs;
  target.root = UniqueFileHandle(stage.fs, stage.fs.openDirectory(stage.stage, "Again").value());
  Recipe onlyHard = recipe->recipe;
  onlyHard.entries.erase(onlyHard.entries.begin() + 2);
  EXPECT_EQ(test::outcome(createArchiveLinks(target, onlyHard)), "PathAlreadyExists");
  EXPECT_EQ(stage.fs.fileContent("C:\\stage\\Again\\h"), std::optional<std::string>("mine"));
  stage.fs.addFile("C:\\stage\\Again\\s", "mine too");
  Recipe onlySym = recipe->recipe;
  onlySym.entries.erase(onlySym.entries.begin() + 1);
  EXPECT_EQ(test::outcome(createArchiveLinks(target, onlySym)), "PathAlreadyExists");
  target.root.reset();
  stage.expectNothingOutside("existing names");
}

TEST(ArchiveLinks, CancellationStopsTheHardLinkCall) {
  MemoryStage stage;
  // The flag is set before extraction starts, and the whole run must then report Canceled.
  stage.fs.setCancelled(true);
  auto got = stage.extract(TarBuilder().file("App/f", "1").hardlink("App/h", "App/f").end().bytes());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(test::outcome(got), "Canceled");
}

TEST(ArchiveLinks, InterruptedHardLinkCallsAreRepeatedABoundedNumberOfTimes) {
  // These codes have the top bit set, so they are written as unsigned values and cast to the
  // signed type the call returns.
  constexpr std::int32_t kCancelled = static_cast<std::int32_t>(0xC0000120u);
  constexpr std::int32_t kCollision = static_cast<std::int32_t>(0xC0000035u);
  test::MemoryFileSystem fs;
  struct Case {
    const char* what;
    int interruptions;          // calls answered STATUS_CANCELLED before `final`
    std::int32_t final;
    const char* outcome;
    int calls;
  };
  const int bound = kMaxInterruptedLinkRetries;
  // The bound counts repeats, not calls: the first call plus `bound` repeats gives bound + 1
  // calls. The 1000 interruptions stand for "for ever" and need to stay above the bound.
  const std::vector<Case> cases = {
      {"linked at once", 0, 0, "ok", 1},
      {"linked after interruptions", 3, 0, "ok", 4},
      {"a mapped failure after an interruption", 1, kCollision, "PathAlreadyExists", 2},
      {"linked on the last allowed repeat", bound, 0, "ok", bound + 1},
      {"interrupted for ever", 1000, 0, "Canceled", bound + 1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    Status got = retryInterruptedLinkCall(fs, [&]() -> std::int32_t {
      // The old value of `calls` is compared, so with 3 interruptions calls 0, 1 and 2 are
      // cancelled and the fourth returns `final`.
      return calls++ < c.interruptions ? kCancelled : c.final;
    });
    EXPECT_EQ(test::outcome(got), c.outcome) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
  }
  // The cancellation check runs before every call, the first one included.
  fs.setCancelled(true);
  int calls = 0;
  EXPECT_EQ(test::outcome(retryInterruptedLinkCall(fs, [&] { return ++calls, kCancelled; })), "Canceled");
  // Zero calls shows that Canceled came from the check and not from the status the lambda would
  // have returned.
  EXPECT_EQ(calls, 0);
}

// Pins which native status ends in which error, including several codes that share one error. The
// last row checks that a general failure becomes Unexpected.
TEST(ArchiveLinks, HardLinkStatusMapping) {
  struct Case {
    std::uint32_t status;
    HardLinkStatus outcome;
    Error error;
  };
  const std::vector<Case> cases = {
      {0x00000000u, HardLinkStatus::linked, Error::Unexpected},
      {0xC0000120u, HardLinkStatus::retry, Error::Canceled},
      {0xC0000161u, HardLinkStatus::failed, Error::LinkQuotaExceeded},
      {0xC00000D4u, HardLinkStatus::failed, Error::CrossDevice},
      {0xC0000035u, HardLinkStatus::failed, Error::PathAlreadyExists},
      {0xC0000034u, HardLinkStatus::failed, Error::FileNotFound},
      {0xC000003Au, HardLinkStatus::failed, Error::FileNotFound},
      {0xC0000056u, HardLinkStatus::failed, Error::FileNotFound},
      {0xC0000022u, HardLinkStatus::failed, Error::AccessDenied},
      {0xC00000A2u, HardLinkStatus::failed, Error::ReadOnlyFileSystem},
      {0xC00000BBu, HardLinkStatus::failed, Error::OperationUnsupported},
      {0xC0000010u, HardLinkStatus::failed, Error::OperationUnsupported},
      {0xC000007Fu, HardLinkStatus::failed, Error::NoSpaceLeft},
      {0xC0000044u, HardLinkStatus::failed, Error::DiskQuota},
      {0xC000009Au, HardLinkStatus::failed, Error::SystemResources},
      {0xC0000017u, HardLinkStatus::failed, Error::SystemResources},
      {0xC0000001u, HardLinkStatus::failed, Error::Unexpected},
  };
  for (const Case& c : cases) {
    HardLinkOutcome got = classifyHardLinkStatus(static_cast<std::int32_t>(c.status));
    EXPECT_EQ(got.status, c.outcome) << std::hex << c.status;
    // The error column is compared for failed rows only; in the linked and retry rows it is a
    // filler.
    if (c.outcome == HardLinkStatus::failed) {
      EXPECT_EQ(got.error, c.error) << std::hex << c.status;
    }
  }
}

}  // namespace
}  // namespace hm
