/*
 * Checks the SHA-256 code against fixed digests, both in one call and in pieces, and checks the
 * shape of the random hex text.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/foundation/secure_random.h"
#include "extractor/foundation/sha256.h"

namespace hm {
namespace {

TEST(Sha256Test, KnownDigestsInOnePieceAndStreamed) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*sha256Hex(c.input), c.hex);
    Sha256 streamed;
    // Pieces of 4093 bytes are no multiple of SHA-256's 64-byte block, so a partly filled block
    // has to carry over between updates. The empty input skips the loop and is finished without
    // any update.
    for (std::size_t at = 0; at < c.input.size(); at += 4093) {
      streamed.update(std::string_view(c.input).substr(at, 4093));
    }
    EXPECT_EQ(*streamed.finishHex(), c.hex);
    EXPECT_FALSE(streamed.finish()) << "a finished hash is spent";
  }
}

TEST(SecureRandomTest, HexOfTheAskedLengthAndNotRepeating) {
  auto a = secureRandomHex(8);
  auto b = secureRandomHex(8);
  ASSERT_TRUE(a && b);
  // Each byte becomes two hex digits, so 8 bytes give 16.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace hm
