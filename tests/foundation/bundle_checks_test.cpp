// The two judgements of a bundle folder side by side, against the in-memory file system:
// what an installed version of this install is (no hash needed, displayName optional and
// nullable) and what a staged build of a plan must be (everything named, equal to the plan).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "extractor/foundation/bundle_checks.h"
#include "tests/support/memory_file_system.h"

namespace hm {
namespace {

constexpr std::string_view kStage = "C:\\r\\app.update-1";

void layBundle(test::MemoryFileSystem& fs, std::string_view version) {
  const std::string root = std::string(kStage) + "\\Bundle";
  fs.addFile(root + "\\bin\\launcher.exe", "launcher");
  fs.addFile(root + "\\Resources\\uninstall", "uninstall");
  fs.addFile(root + "\\Resources\\version.json", version);
}

struct Judged {
  std::optional<Error> installed;  // nullopt: an installed version
  std::optional<Error> staged;     // nullopt: the planned build
};

Judged judge(test::MemoryFileSystem& fs) {
  auto stage = openDirectoryOwned(fs, FileHandle{}, kStage);
  EXPECT_TRUE(stage);
  Judged judged;
  auto installed = readInstalledVersionAt(fs, stage->get(), "Bundle", "com.x", "stable");
  if (!installed) judged.installed = installed.error();
  EXPECT_EQ(holdsInstalledVersion(fs, stage->get(), "Bundle", "com.x", "stable"), installed.has_value());
  auto staged = checkStagedBuild(fs, stage->get(), "Bundle", {"com.x", "stable", "2.0.0", "h2"});
  if (!staged) {
    judged.staged = staged.error();
  } else {
    EXPECT_EQ(*staged, "My App 2");
  }
  return judged;
}

TEST(BundleChecks, AnInstalledVersionNeedsLessOfItsMetadataThanAStagedBuild) {
  const std::string common = R"("identifier":"com.x","channel":"stable","version":"2.0.0")";
  struct Case {
    const char* what;
    std::string document;
    std::optional<Error> installed;
    std::optional<Error> staged;
  };
  const Case cases[] = {
      {"everything", "{" + common + R"(,"hash":"h2","name":"My App","displayName":"My App 2","x":[1]})",
       std::nullopt, std::nullopt},
      {"a null displayName", "{" + common + R"(,"hash":"h2","name":"My App","displayName":null})",
       std::nullopt, Error::UnexpectedToken},
      {"no displayName", "{" + common + R"(,"hash":"h2","name":"My App"})", std::nullopt,
       Error::MissingField},
      {"no hash", "{" + common + R"(,"name":"My App","displayName":"My App 2"})", std::nullopt,
       Error::MissingField},
      {"no name", "{" + common + R"(,"hash":"h2","displayName":"My App 2"})", Error::MissingField,
       std::nullopt},
      {"another channel",
       R"({"identifier":"com.x","channel":"Stable","version":"2.0.0","hash":"h2","name":"My App","displayName":"My App 2"})",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"another build", "{" + common + R"(,"hash":"h3","name":"My App","displayName":"My App 2"})",
       std::nullopt, Error::InvalidUpdateIdentity},
      {"a tab in the displayName", "{" + common + R"(,"hash":"h2","name":"My App","displayName":"My\tApp"})",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem fs;
    layBundle(fs, c.document);
    Judged judged = judge(fs);
    EXPECT_EQ(judged.installed, c.installed);
    EXPECT_EQ(judged.staged, c.staged);
    EXPECT_EQ(fs.openHandleCount(), 0u);
  }
}

TEST(BundleChecks, BothNeedTheBundleLayout) {
  const std::string document =
      R"({"identifier":"com.x","channel":"stable","version":"2.0.0","hash":"h2","name":"My App","displayName":"My App 2"})";
  const std::string root = std::string(kStage) + "\\Bundle";
  struct Case {
    const char* what;
    std::function<void(test::MemoryFileSystem&)> spoil;
  };
  const Case cases[] = {
      {"no launcher", [&](auto& fs) { (void)fs.remove(FileHandle{}, root + "\\bin\\launcher.exe"); }},
      {"the uninstall program a folder",
       [&](auto& fs) {
         (void)fs.remove(FileHandle{}, root + "\\Resources\\uninstall");
         fs.addDirectory(root + "\\Resources\\uninstall");
       }},
      {"no version metadata",
       [&](auto& fs) { (void)fs.remove(FileHandle{}, root + "\\Resources\\version.json"); }},
      {"the bundle a link to a whole one",
       [&](auto& fs) {
         (void)fs.rename(FileHandle{}, root, FileHandle{}, "C:\\elsewhere", false);
         fs.addSymlink(root, "C:\\elsewhere", true, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem fs;
    layBundle(fs, document);
    c.spoil(fs);
    Judged judged = judge(fs);
    EXPECT_EQ(judged.installed, Error::InvalidUpdatePath);
    EXPECT_EQ(judged.staged, Error::InvalidUpdatePath);
  }
}

}  // namespace
}  // namespace hm
