/*
 * Checks the path rules as pure text: classifying a path, resolving it lexically, comparing,
 * joining and splitting. The tests share no state, and most are tables of an input beside its
 * expected answer. The exhaustive test ties the functions together: it feeds what the resolver
 * returns back into the resolver and into the two absolute-path predicates, so a change to one
 * that disagrees with another shows up there even if the tables still pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/foundation/path_rules.h"

namespace hm {
namespace {

// A third "?" or "." makes a device path only when a separator or the end follows: "\\?\C:\x" is
// localDevice, "\\?" alone is rootLocalDevice, but "\\?x" is a UNC path whose server name starts
// with "?".
TEST(PathKinds, ClassifiedByTheirFirstCharacters) {
  const std::pair<const char*, PathKind> cases[] = {
      {"\\\\server\\share\\x", PathKind::unc},
      {"//server/share", PathKind::unc},
      {"\\\\", PathKind::unc},
      {"\\\\?x", PathKind::unc},
      {"C:\\x", PathKind::driveAbsolute},
      {"c:/x", PathKind::driveAbsolute},
      {"C:", PathKind::driveRelative},
      {"C:x", PathKind::driveRelative},
      {"\\x", PathKind::rooted},
      {"/", PathKind::rooted},
      {"x\\y", PathKind::relative},
      {"", PathKind::relative},
      {"\\\\.\\pipe\\x", PathKind::localDevice},
      {"\\\\?\\C:\\x", PathKind::localDevice},
      {"//?/C:/x", PathKind::localDevice},
      {"\\\\?", PathKind::rootLocalDevice},
      {"\\\\.", PathKind::rootLocalDevice},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(classifyPath(path), kind) << path;
  // "C:x" depends on the current directory of drive C, so it is not absolute. "\x" does count as
  // absolute here, although it names no drive.
  EXPECT_FALSE(isAbsolutePath("C:x"));
  EXPECT_FALSE(isAbsolutePath("x\\y"));
  EXPECT_TRUE(isAbsolutePath("\\x"));
  EXPECT_TRUE(isAbsolutePath("\\\\?\\C:\\x"));
}

// A ".." that has nothing left to remove is dropped below a root but kept where there is none:
// "C:\a\..\..\b" gives "C:\b", while "C:a\..\..\b" gives "C:..\b". Trailing separators go, except
// the one that belongs to a root such as "C:\".
TEST(LexicalResolution, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:/a//b/./c\\", "C:\\a\\b\\c"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"a\\..\\..\\b\\.", "..\\b"},
      {"./a", "a"},
      {"", ""},
      {"\\a\\..\\..", "\\"},
      {"//x", "\\\\x"},
      {"\\\\", "\\\\"},
      // UNC and device prefixes stay whole, and ".." never climbs above them.
      {"\\\\server\\share\\x\\..\\..\\y", "\\\\server\\share\\y"},
      {"//server//share/x/", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\x\\..\\..\\y", "\\\\?\\C:\\y"},
      {"\\\\?\\c:\\", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\\\.\\x\\..\\..", "\\\\.\\"},
      {"//?", "\\\\?"},
      {"\\\\\xC3\xA9\\ShArE", "\\\\\xC3\xA9\\ShArE"},
      {"\\\\\\server\\share\\..", "\\\\server\\share"},
      {"\\\\?\\\\c:\\x\\..\\..", "\\\\?\\C:\\"},
      // A relative path never becomes a drive path.
      {"a\\..\\C:\\x", ".\\C:\\x"},
  };
  for (const auto& [input, expected] : cases) {
    auto resolved = resolvePathLexically(input);
    ASSERT_TRUE(resolved) << input;
    EXPECT_EQ(*resolved, expected) << input;
  }
  // In the list form a part that starts with a separator does not restart at the root: "\b" lands
  // below "C:\a", the ".." removes it again, and "c" follows.
  auto joined = resolvePathLexically({"C:\\a\\", "\\b", "..", "c"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "C:\\a\\c");
}

// Every short path over the characters that matter: resolving twice changes nothing,
// an absolute path stays absolute and becomes canonical, a relative one stays relative.
TEST(LexicalResolution, IsIdempotentAndKeepsTheKindForEveryShortPath) {
  // Both separators, the dot, the two device and drive marks and one letter are enough to build
  // each kind of prefix as well as "." and ".." segments.
  const std::string_view alphabet = "\\/.?:a";
  std::string path;
  std::size_t checked = 0;
  auto check = [&](const std::string& input) {
    const std::string once = *resolvePathLexically(input);
    ASSERT_EQ(*resolvePathLexically(once), once) << input;
    ASSERT_EQ(isAbsolutePath(once), isAbsolutePath(input)) << input << " -> " << once;
    if (isAbsolutePath(input)) {
      ASSERT_TRUE(isCanonicalAbsolutePath(once)) << input;
    }
    ++checked;
  };
  std::vector<std::size_t> digits;
  for (std::size_t length = 0; length <= 6; ++length) {
    digits.assign(length, 0);
    while (true) {
      path.clear();
      for (auto d : digits) path += alphabet[d];
      check(path);
      // The digits count in base 6, lowest first: a digit that reaches 6 wraps to 0 and carries
      // into the next. When the carry runs past the last digit, each path of this length has been
      // seen. For length 0 that happens at once, so the empty path is checked exactly once.
      std::size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
  // A failed assertion inside the lambda leaves only the lambda, before it counts, so this total
  // also falls short by one for each path that failed.
  EXPECT_EQ(checked, 55987u);  // 6^0 + ... + 6^6
}

// Canonical is looser than "what the resolver would write": "c:\X" passes with its lower-case
// drive letter. The last row gives its length because a plain literal would end at the NUL and be
// read as the canonical "C:\x".
TEST(CanonicalAbsolutePath, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"C:\\x", true},
      {"c:\\X", true},
      {"C:\\", true},
      {"\\x", true},
      {"\\\\server\\share\\x", true},
      {"\\\\?\\C:\\x", true},
      {"C:\\x\\", false},
      {"C:/x", false},
      {"C:\\x\\.\\y", false},
      {"C:\\x\\..\\y", false},
      {"C:\\x\\\\y", false},
      {"C:x", false},
      {"x\\y", false},
      {"", false},
      {std::string("C:\\x\0y", 6), false},
  };
  for (const auto& [path, canonical] : cases) {
    EXPECT_EQ(isCanonicalAbsolutePath(path), canonical) << path;
  }
}

TEST(PathEquality, ResolvesAndFoldsOnlyAsciiCase) {
  EXPECT_TRUE(pathsEqualResolved("c:\\X", "C:\\x"));
  EXPECT_TRUE(pathsEqualResolved("C:/a/b/../c/", "c:\\A\\C"));
  EXPECT_FALSE(pathsEqualResolved("C:\\\xC3\xA9", "C:\\\xC3\x89"));  // é vs É
  EXPECT_FALSE(pathsEqualResolved("C:\\ab", "C:\\a"));
  // A UNC path is never the rooted path that a naive collapse of "\\" would give.
  EXPECT_FALSE(pathsEqualResolved("\\\\server\\share\\x", "\\server\\share\\x"));
  EXPECT_FALSE(pathsEqualResolved("\\\\?\\C:\\x", "\\?\\C:\\x"));
}

// Joining only settles the one separator at the seam: it adds one if neither side has it and drops
// one if both do. It does not normalize, so "/b" keeps its slash, and an empty part adds nothing.
TEST(JoinParentLeaf, Table) {
  EXPECT_EQ(joinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("C:\\a", "/b"), "C:\\a/b");
  EXPECT_EQ(joinPath("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath({"C:\\r", "", "app", "Resources"}), "C:\\r\\app\\Resources");

  // The parent of "C:\a" keeps its separator, since "C:" alone would be drive-relative.
  const std::pair<const char*, const char*> parents[] = {
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:\\"},
      {"C:\\a\\\\b\\\\", "C:\\a"},
      {"\\\\server\\share\\x", "\\\\server\\share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\"},
      {"a\\b", "a"},
      {"\\a", "\\"},
  };
  for (const auto& [path, parent] : parents) {
    auto got = pathParent(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, parent) << path;
  }
  // Roots have no parent, and neither does a single relative name: the answer for "a" is none, not
  // an empty string.
  for (const char* root : {"C:\\", "\\", "a", "", "\\\\server\\share", "\\\\?\\C:\\"}) {
    EXPECT_FALSE(pathParent(root)) << root;
  }

  EXPECT_EQ(pathLeaf("C:\\a\\stable\\"), "stable");
  EXPECT_EQ(pathLeaf("C:/a/b"), "b");
  EXPECT_EQ(pathLeaf("C:\\"), "");
  EXPECT_EQ(pathLeaf("\\\\server\\share\\"), "");
  EXPECT_EQ(formatPreviousName("C:\\r\\app"), "C:\\r\\app.previous");
}

TEST(LastPathComponent, SkipsTheDriveAndTrailingSeparatorsAndKnowsNoRoot) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {{"C:\\Windows\\system32\\reg.exe", "reg.exe"},
                        {"C:reg.exe", "reg.exe"},
                        {"C:/a/b/", "b"},
                        {"\\\\", ""},
                        {"C:", ""},
                        {"plain.exe", "plain.exe"}};
  for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.path), c.name) << c.path;
  // Here a share is an ordinary last component, whereas pathLeaf treats server and share as the
  // root and answers with an empty name.
  EXPECT_EQ(lastPathComponent("\\\\server\\share"), "share");
}

}  // namespace
}  // namespace hm
