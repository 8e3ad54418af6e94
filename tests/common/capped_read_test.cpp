/*
 * Checks that a capped read accepts input up to and including its limit, reports one byte more as
 * too long, and passes on a failed read. A scripted reader hands out text in small pieces, so the
 * reading loop has to join them and notice the end itself. A size known beforehand can refuse the
 * input early, but a small one does not replace the check on what is really read.
 */
#include "common/capped_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace hm::common {
namespace {

// Serves `text` in pieces of at most `piece` bytes, failing after `failAfter` calls.
struct PieceReader {
  std::string text;
  std::size_t piece = 3;
  int failAfter = -1;
  std::size_t at = 0;
  int calls = 0;
  std::optional<std::size_t> operator()(std::span<char> buffer) {
    // The count starts at 0, so the default of -1 never matches and 1 lets one read succeed before
    // the second fails.
    if (calls++ == failAfter) return std::nullopt;
    // Once the text is used up this is 0, which is how the reader signals the end.
    const std::size_t n = std::min({piece, buffer.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  }
};

TEST(CappedRead, TakesUpToTheCapAndRefusesOneByteMore) {
  struct Case {
    std::size_t length;
    std::optional<std::uint64_t> knownSize;
    CappedReadOutcome expected;
  };
  const Case cases[] = {
      {0, std::nullopt, CappedReadOutcome::complete},
      {10, std::nullopt, CappedReadOutcome::complete},
      {11, std::nullopt, CappedReadOutcome::tooLong},
      {10, 10, CappedReadOutcome::complete},
      {10, 2, CappedReadOutcome::complete},  // grew since its size was taken
      {11, 2, CappedReadOutcome::tooLong},
      {0, 11, CappedReadOutcome::tooLong},   // refused before reading
  };
  for (const Case& c : cases) {
    PieceReader reader{std::string(c.length, 'x')};
    std::string out;
    EXPECT_EQ(readCapped(std::ref(reader), 10, c.knownSize, out), c.expected) << c.length;
    if (c.expected == CappedReadOutcome::complete) {
      EXPECT_EQ(out, reader.text);
    }
  }
}

TEST(CappedRead, AFailedReadIsReportedAndLeavesTheOutputAlone) {
  // The first call delivers "abc" and the second fails, so text has already been read when the
  // error arrives; none of it may reach the output.
  PieceReader reader{"abcdefgh", 3, 1};
  std::string out = "kept";
  EXPECT_EQ(readCapped(std::ref(reader), 100, std::nullopt, out), CappedReadOutcome::readFailed);
  EXPECT_EQ(out, "kept");
}

TEST(CappedRead, ALargeStreamOfUnknownSizeIsReadWhole) {
  // Takes at least fifteen reads, fourteen of 7000 bytes and one of 2000, and ends exactly on the
  // cap.
  PieceReader reader{std::string(100000, 'y'), 7000};
  std::string out;
  ASSERT_EQ(readCapped(std::ref(reader), 100000, std::nullopt, out), CappedReadOutcome::complete);
  EXPECT_EQ(out.size(), 100000u);
}

}  // namespace
}  // namespace hm::common
