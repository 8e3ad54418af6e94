/*
 * Feeds literal byte strings to the input checks and compares each verdict with an expected one,
 * mostly from tables whose rows sit on both sides of a boundary. The UTF-8 check comes first, and
 * malformed sequences come back in the archive path, link target and printable text cases, because
 * those rules must refuse them too. The rules differ on purpose in what they accept, so a
 * character allowed by one table may be refused by the next. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/input_byte_rules.h"

namespace hm {
namespace {

struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
};

TEST(Utf8Validator, AcceptsWellFormedAndRefusesEveryMalformedShape) {
  // The overlong rows all carry the bits of '/' (0x2F) or, for C1 BF, of 0x7F, so accepting one
  // would let a separator through in disguise. The rows around the surrogates and U+10FFFF differ
  // in the second byte: ED 9F is the last allowed, ED A0 the first refused; likewise F4 8F and F4
  // 90. In "\xE2\x82x" the escape ends before the x, which is no hex digit, so the third byte is a
  // plain letter.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii run longer than a word", "abcdefghijklmnopqrstuvwxyz", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte max U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after surrogates U+E000", "\xEE\x80\x80", true},
      {"overlong slash C0 AF", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"stray continuation", "a\x80", false},
      {"truncated two-byte at end", "abc\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"continuation replaced by ascii", "\xE2\x82x", false},
      {"malformed after eight ascii bytes", "12345678\xC0\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.label;
}

TEST(NameComponent, Table) {
  // CON, 0x7F and a 10000-byte name pass here, though archive paths refuse device names and 0x7F;
  // '%' is the reverse. The name with a NUL needs its explicit length 3: built from the pointer
  // alone it would end at the NUL and be the valid name "a".
  const std::pair<std::string, bool> cases[] = {
      {"a.b", true},
      {"CON", true},
      {std::string("a\x7F"), true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(10000, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"name ", false},
      {"a%b", false},
      {std::string("a\x1F"), false},
      {std::string("a\0b", 3), false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(isValidNameComponent(name), valid) << name;
}

TEST(AppNameAndChannel, LengthBoundariesAndExactChannels) {
  EXPECT_TRUE(isValidAppName(std::string(240, 'a')));
  EXPECT_FALSE(isValidAppName(std::string(241, 'a')));
  // Separators are fine in an app name, so passing this check does not make it usable as a folder
  // name.
  EXPECT_TRUE(isValidAppName("My App / \\ .x \xC3\xA9"));
  EXPECT_FALSE(isValidAppName("My\tApp"));
  EXPECT_FALSE(isValidAppName("a\x7F"));
  EXPECT_FALSE(isValidAppName(""));

  EXPECT_TRUE(isKnownChannel("stable"));
  EXPECT_TRUE(isKnownChannel("canary"));
  EXPECT_TRUE(isKnownChannel("dev"));
  EXPECT_FALSE(isKnownChannel("Dev"));
  EXPECT_FALSE(isKnownChannel("development"));
  EXPECT_FALSE(isKnownChannel("stable "));
  EXPECT_FALSE(isKnownChannel(""));
}

TEST(ArchivePath, Table) {
  // A device name counts in any letter case and with extensions, judged by what precedes the first
  // dot: "aux.tar.gz" is refused as "aux". "com0", "con2" and "console.log" only resemble one and
  // pass.
  const std::pair<std::string, bool> cases[] = {
      {"app/bin/launcher.exe", true},
      {"app/100%.txt", true},
      {"app/com0", true},
      {"app/LPT0.txt", true},
      {"app/con2", true},
      {"app/console.log", true},
      {"a/\xC3\xA9", true},
      {"/app", false},
      {"app/", false},
      {"app//bin", false},
      {"app/./bin", false},
      {"app/../bin", false},
      {"app\\bin", false},
      {"app/COM1.log", false},
      {"app/lpt9", false},
      {"aux.tar.gz", false},
      {"app/Nul", false},
      {"app/name.", false},
      {"app/name ", false},
      {"app/a:b", false},
      {std::string("app/a\x7F"), false},
      {std::string("app/a\tb"), false},
      {"app/\xC0\xAF", false},
      {"", false},
  };
  for (const auto& [path, valid] : cases) {
    EXPECT_EQ(validateArchivePath(path).has_value(), valid) << path;
    if (!valid) {
      EXPECT_EQ(validateArchivePath(path).error(), Error::InvalidArchivePath) << path;
    }
  }
}

TEST(ArchivePath, LengthBoundaryIsCheckedOnWholePath) {
  // Eight bytes a round reach exactly 4096 after 512 rounds, with '/' last. That slash is replaced
  // because a trailing one is refused whatever the length, which would hide the boundary.
  std::string path;
  while (path.size() < 4096) path += "abcdefg/";
  path.resize(4096);
  if (path.back() == '/') path.back() = 'x';
  EXPECT_TRUE(validateArchivePath(path).has_value());
  EXPECT_FALSE(validateArchivePath(path + "x").has_value());
}

TEST(LinkTarget, DepthNeverClimbsAboveTheArchiveRoot) {
  struct Case {
    const char* entry;
    const char* target;
    bool valid;
  };
  // Depth starts at the number of folders above the link, 2 for "app/bin/link", and may reach 0
  // but not go below it at any step. "lib/../../.." runs 3, 2, 1, 0 and passes; "a/../../../../x"
  // runs 3, 2, 1, 0, -1 and fails, although its last component goes down again.
  const Case cases[] = {
      {"app/bin/link", "../lib/x", true},
      {"app/bin/link", "../../x", true},
      {"app/bin/link", "../../../x", false},
      {"app/bin/link", "lib/../../..", true},    // climbs back down before climbing out
      {"app/bin/link", "a/../../../../x", false},
      {"link", "../x", false},
      {"link", "./x", true},
      {"link", "x/..", true},
      {"link", "a//b", false},
      {"link", "/etc/passwd", false},
      {"link", "C:/x", false},
      {"link", "a\\b", false},
      {"link", "x/", false},
      {"link", "", false},
      {"link", "COM1", false},
      {"link", "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    const auto result = validateLinkTarget(c.entry, c.target);
    EXPECT_EQ(result.has_value(), c.valid) << c.entry << " -> " << c.target;
    if (!c.valid) {
      EXPECT_EQ(result.error(), Error::InvalidLinkTarget) << c.target;
    }
  }
  // One component fills the whole limit, so only the total length is bounded.
  EXPECT_TRUE(validateLinkTarget("link", std::string(4096, 'a')).has_value());
  EXPECT_FALSE(validateLinkTarget("link", std::string(4097, 'a')).has_value());
}

TEST(PrintableTextAndNonce, Table) {
  EXPECT_TRUE(isPrintableText("1.2.3"));
  EXPECT_TRUE(isPrintableText("1.0 beta \xC3\xA9"));
  EXPECT_TRUE(isPrintableText(std::string(256, 'v')));
  EXPECT_FALSE(isPrintableText(std::string(257, 'v')));
  EXPECT_FALSE(isPrintableText(""));
  EXPECT_FALSE(isPrintableText("1.2.3\n"));
  EXPECT_FALSE(isPrintableText("1\x7F"));
  EXPECT_FALSE(isPrintableText("1.\xC3"));

  // Either letter case passes here, unlike isLowerHex below.
  EXPECT_TRUE(isHex32("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(isHex32("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(isHex32(std::string(31, 'a')));
  EXPECT_FALSE(isHex32(std::string(33, 'a')));
  EXPECT_FALSE(isHex32("0123456789abcdef0123456789abcdeg"));
}

TEST(DigitRules, EveryByteAgainstTheAsciiTable) {
  // The counter is an int because a char could not reach 256. Where char is signed, bytes from
  // 0x80 up arrive as negative values and must still be no digit.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool decimal = byte >= '0' && byte <= '9';
    const bool lower = byte >= 'a' && byte <= 'f';
    const bool upper = byte >= 'A' && byte <= 'F';
    // For example 'b' gives 98 - 97 + 10 = 11, and 'g' gives -1.
    const int value = decimal ? byte - '0' : lower ? byte - 'a' + 10 : upper ? byte - 'A' + 10 : -1;
    EXPECT_EQ(isAsciiDigit(c), decimal) << byte;
    EXPECT_EQ(hexDigitValue(c), value) << byte;
    EXPECT_EQ(isHexDigit(c), value >= 0) << byte;
    EXPECT_EQ(isLowerHexDigit(c), decimal || lower) << byte;
  }
  EXPECT_TRUE(isLowerHex("0123456789abcdef", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdeF", 16));
  // The length must match exactly: sixteen good digits fail when fifteen are asked for.
  EXPECT_FALSE(isLowerHex("0123456789abcdef", 15));
}

TEST(InstallRootLeaf, ChannelFirstThenInstallRootNameOrAppName) {
  using std::nullopt;
  EXPECT_TRUE(installRootLeafMatches("C:\\x\\stable\\", "stable", "App", nullopt));
  // Both names here are invalid, so only the channel, compared without regard to case, can make
  // this match.
  EXPECT_TRUE(installRootLeafMatches("C:\\x\\Canary", "canary", "bad:name", "also:bad"));
  EXPECT_TRUE(installRootLeafMatches("C:\\x\\MyApp", "stable", "myapp", nullopt));
  EXPECT_TRUE(installRootLeafMatches("C:/x/MyApp/", "stable", "other", "MYAPP"));
  // A given install root name displaces the app name, even though the app name would match.
  EXPECT_FALSE(installRootLeafMatches("C:\\x\\MyApp", "stable", "myapp", "Other"));
  EXPECT_FALSE(installRootLeafMatches("C:\\x\\My:App", "stable", "My:App", nullopt));
  // An invalid install_root_name is not replaced by the app name.
  EXPECT_FALSE(installRootLeafMatches("C:\\x\\MyApp", "stable", "MyApp", "bad/name"));
  // A bare drive or share root has an empty leaf, which no valid name matches.
  EXPECT_FALSE(installRootLeafMatches("C:\\", "stable", "C:", nullopt));
  EXPECT_FALSE(installRootLeafMatches("\\\\server\\share", "stable", "share", nullopt));
  // The whole leaf is compared, so a matching prefix is not enough.
  EXPECT_FALSE(installRootLeafMatches("C:\\x\\MyAppX", "stable", "MyApp", nullopt));
}

}  // namespace
}  // namespace hm
