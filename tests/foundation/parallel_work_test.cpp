/*
 * Checks a loop that spreads indices over threads yet reports a single failure, the one a plain
 * loop in index order would have met first. The tests pass a thread count, a factory for
 * per-thread state and a body that counts its runs or fails at chosen indices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "extractor/foundation/parallel_work.h"

namespace hm {
namespace {

TEST(ParallelWork, ReportsTheLowestFailingIndexAfterRunningEveryIndexBelowIt) {
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(2000);
    Status result = forEachIndexInOrderOfFailure(
        runs.size(), threads, [] { return 0; },
        [&](int&, std::size_t i) -> Status {
          ++runs[i];
          if (i == 1500) return fail(Error::FileNotFound);
          if (i == 700) return fail(Error::FileHashMismatch);
          if (i == 1900) return fail(Error::AccessDenied);
          return {};
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(errorName(result.error()), "FileHashMismatch");
    // 700 is the lowest of the three failing indices, so 0 to 700 must run once even if a thread
    // meets 1500 first. Higher ones may be skipped but not repeated.
    for (std::size_t i = 0; i <= 700; ++i) EXPECT_EQ(runs[i], 1) << i;
    for (std::size_t i = 701; i < runs.size(); ++i) EXPECT_LE(runs[i], 1) << i;
  }
}

TEST(ParallelWork, RunsEachIndexOnceWithOneStatePerThread) {
  std::atomic<int> states{0};
  std::vector<std::atomic<int>> runs(500);
  std::set<int> seen;
  std::mutex mutex;
  Status result = forEachIndexInOrderOfFailure(
      runs.size(), 4, [&] { return ++states; },
      [&](int& state, std::size_t i) -> Status {
        ++runs[i];
        std::lock_guard lock(mutex);
        seen.insert(state);
        return {};
      });
  EXPECT_TRUE(result);
  for (auto& run : runs) EXPECT_EQ(run, 1);
  // Fewer than four states are fine, and a state may get no index.
  EXPECT_LE(states.load(), 4);
  EXPECT_LE(seen.size(), static_cast<std::size_t>(states.load()));
  // With no indices the failing body is not called.
  EXPECT_TRUE(forEachIndexInOrderOfFailure(0, 4, [] { return 0; }, [](int&, std::size_t) -> Status {
    return fail(Error::Unexpected);
  }));
}

TEST(ParallelWork, AnAllocationFailureIsTheFailureOfItsIndex) {
  Status result = forEachIndexInOrderOfFailure(
      100, 4, [] { return 0; },
      [](int&, std::size_t i) -> Status {
        // An exception leaving a thread would end the process; here it counts as the failure of
        // index 40 and beats 60.
        if (i == 40) throw std::bad_alloc();
        if (i == 60) return fail(Error::AccessDenied);
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(errorName(result.error()), "OutOfMemory");
}

}  // namespace
}  // namespace hm
