// Two file names are one on Windows when the file system's upcase table makes their UTF-16
// code units equal; the portable rule must answer as the file system does.
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/file_name_case.h"

namespace hm {
namespace {

// UTF-8 of `text`, so that the cases below can be written as the characters they are.
std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(FileNameCase, FoldingPairsAgainstTheRule) {
  struct Case {
    const char* what;
    std::string a;
    std::string b;
    bool oneFile;
  };
  const Case cases[] = {
      {"A-Z", "Readme.TXT", "rEADME.txt", true},
      {"neighbours of the letters are no letters", "a[", "a{", false},
      {"Latin-1", utf8(U"\u00C9t\u00E9.txt"), utf8(U"\u00E9T\u00C9.TXT"), true},
      {"Latin-1 y with diaeresis folds beyond Latin-1", utf8(U"\u00FF"), utf8(U"\u0178"), true},
      {"Greek", utf8(U"\u03B1\u03B2\u03B3"), utf8(U"\u0391\u0392\u0393"), true},
      {"Cyrillic", utf8(U"\u0444\u0430\u0439\u043B"), utf8(U"\u0424\u0410\u0419\u041B"), true},
      {"Armenian", utf8(U"\u0561"), utf8(U"\u0531"), true},
      {"full-width letters", utf8(U"\uFF41"), utf8(U"\uFF21"), true},
      {"two bytes and three bytes of UTF-8", utf8(U"\u2C65"), utf8(U"\u023A"), true},
      {"paths fold in every component", "App/Resources/Lib/x.js", "app/RESOURCES/lib/X.JS", true},
      // Letters Windows does not fold to another.
      {"Greek final sigma", utf8(U"\u03C2"), utf8(U"\u03A3"), false},
      {"dotless i", utf8(U"\u0131"), "I", false},
      {"long s", utf8(U"\u017F"), "S", false},
      {"sharp s", utf8(U"\u00DF"), "SS", false},
      {"Kelvin sign", utf8(U"\u212A"), "k", false},
      {"beyond the Basic Multilingual Plane", utf8(U"\U00010428"), utf8(U"\U00010400"), false},
      {"another length", "ab", "abc", false},
      {"a byte that is no UTF-8 equals only itself", "\xE9", "\xE9", true},
      {"no UTF-8 against the letter it would be in Latin-1", "\xE9", "\xC9", false},
      {"a cut sequence against its letter", "\xC3", utf8(U"\u00C3"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fileNamesEqual(c.a, c.b), c.oneFile);
    EXPECT_EQ(fileNamesEqual(c.b, c.a), c.oneFile);
    if (c.oneFile) {
      EXPECT_EQ(fileNameHash(c.a), fileNameHash(c.b));
    }
  }
}

// The inline path for ASCII answers what the table answers.
TEST(FileNameCase, AsciiAgreesWithTheTable) {
  for (unsigned c = 0; c < 0x80; ++c) {
    const std::string name(1, static_cast<char>(c));
    std::size_t pos = 0;
    EXPECT_EQ(nextFoldedCodePoint(name, pos), upcaseFileNameUnit(static_cast<char16_t>(c))) << c;
    EXPECT_EQ(pos, 1u);
  }
}

}  // namespace
}  // namespace hm
