// The three judgements of a bundle folder side by side, against the in-memory file system:
// what an installed version of this install is (no hash needed, displayName optional and
// nullable), what a staged build of a plan must be (that, and everything named, equal to
// the plan) and what preparation stages (that, and the whole record well-formed).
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
  std::optional<Error> prepared;   // nullopt: a build preparation stages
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
  if (auto bundle = openDirectoryOwned(fs, stage->get(), "Bundle")) {
    auto prepared = readPreparedBuild(fs, bundle->get(), "com.x", "stable");
    if (!prepared) judged.prepared = prepared.error();
  } else {
    judged.prepared = bundle.error();
  }
  return judged;
}

// Each judgement asks at least what the one before it asks: a build that may become "app"
// is one the installed-version rule keeps, and one preparation accepts is one execution
// accepts.
TEST(BundleChecks, EachLaterJudgementAsksAtLeastWhatTheOneBeforeAsks) {
  const std::string common = R"("identifier":"com.x","channel":"stable","version":"2.0.0")";
  const std::string named = common + R"(,"hash":"h2","name":"My App")";
  const std::optional<Error> ok;
  struct Case {
    const char* what;
    std::string document;
    std::optional<Error> installed;
    std::optional<Error> staged;
    std::optional<Error> prepared;
  };
  const Case cases[] = {
      {"everything", "{" + named + R"(,"displayName":"My App 2","x":[1]})", ok, ok, ok},
      {"a null displayName", "{" + named + R"(,"displayName":null})", ok, Error::UnexpectedToken,
       Error::UnexpectedToken},
      {"no displayName", "{" + named + "}", ok, Error::MissingField, Error::MissingField},
      {"a displayName of 64 KiB", "{" + named + R"(,"displayName":")" + std::string(65536, 'd') + "\"}",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"no hash", "{" + common + R"(,"name":"My App","displayName":"My App 2"})", ok, Error::MissingField,
       Error::MissingField},
      {"a hash of another type", "{" + common + R"(,"hash":2,"name":"My App","displayName":"My App 2"})",
       ok, Error::UnexpectedToken, Error::UnexpectedToken},
      {"no name", "{" + common + R"(,"hash":"h2","displayName":"My App 2"})", Error::MissingField,
       Error::MissingField, Error::MissingField},
      {"a null name", "{" + common + R"(,"hash":"h2","name":null,"displayName":"My App 2"})",
       Error::UnexpectedToken, Error::UnexpectedToken, Error::UnexpectedToken},
      {"a name with a control byte",
       "{" + common + R"(,"hash":"h2","name":"My\u001fApp","displayName":"My App 2"})",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"another channel",
       R"({"identifier":"com.x","channel":"Stable","version":"2.0.0","hash":"h2","name":"My App","displayName":"My App 2"})",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"another build", "{" + common + R"(,"hash":"h3","name":"My App","displayName":"My App 2"})", ok,
       Error::InvalidUpdateIdentity, ok},
      {"a hash no build has", "{" + common + R"(,"hash":"H2","name":"My App","displayName":"My App 2"})",
       ok, Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"a tab in the displayName", "{" + named + R"(,"displayName":"My\tApp"})",
       Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity, Error::InvalidUpdateIdentity},
      {"a managed record without its appId", "{" + named + R"(,"displayName":"My App 2","managed":{}})", ok,
       ok, Error::MissingField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem fs;
    layBundle(fs, c.document);
    Judged judged = judge(fs);
    EXPECT_EQ(judged.installed, c.installed);
    EXPECT_EQ(judged.staged, c.staged);
    EXPECT_EQ(judged.prepared, c.prepared);
    EXPECT_EQ(fs.openHandleCount(), 0u);
  }
}

TEST(BundleChecks, AllNeedTheBundleLayout) {
  const std::string document =
      R"({"identifier":"com.x","channel":"stable","version":"2.0.0","hash":"h2","name":"My App","displayName":"My App 2"})";
  const std::string root = std::string(kStage) + "\\Bundle";
  struct Case {
    const char* what;
    std::function<void(test::MemoryFileSystem&)> spoil;
    // Preparation names the part's own fault (none: the folder is not opened through the
    // link, and preparation's stage listing refuses such an entry first).
    std::optional<Error> prepared;
  };
  const Case cases[] = {
      {"no launcher", [&](auto& fs) { (void)fs.remove(FileHandle{}, root + "\\bin\\launcher.exe"); },
       Error::FileNotFound},
      {"the uninstall program a folder",
       [&](auto& fs) {
         (void)fs.remove(FileHandle{}, root + "\\Resources\\uninstall");
         fs.addDirectory(root + "\\Resources\\uninstall");
       },
       Error::NotRegularFile},
      {"no uninstall program",
       [&](auto& fs) { (void)fs.remove(FileHandle{}, root + "\\Resources\\uninstall"); }, Error::FileNotFound},
      {"no version metadata",
       [&](auto& fs) { (void)fs.remove(FileHandle{}, root + "\\Resources\\version.json"); },
       Error::FileNotFound},
      {"the bundle a link to a whole one",
       [&](auto& fs) {
         (void)fs.rename(FileHandle{}, root, FileHandle{}, "C:\\elsewhere", false);
         fs.addSymlink(root, "C:\\elsewhere", true, true);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem fs;
    layBundle(fs, document);
    c.spoil(fs);
    Judged judged = judge(fs);
    EXPECT_EQ(judged.installed, Error::InvalidUpdatePath);
    EXPECT_EQ(judged.staged, Error::InvalidUpdatePath);
    ASSERT_TRUE(judged.prepared);
    if (c.prepared) EXPECT_EQ(judged.prepared, c.prepared);
  }
}

}  // namespace
}  // namespace hm
