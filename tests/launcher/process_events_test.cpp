/*
 * Compares whole event lines as text, so key order, quoting and the keys left out for each kind
 * are all fixed.
 */
#include <gtest/gtest.h>

#include "launcher/process_events.h"

namespace {

using namespace hm::launcher;

TEST(ProcessEvents, ExactLinesWithKeysInOrder) {
  // The largest 32-bit pid would print as -1 if treated as signed. File times are quoted because
  // many JSON readers hold numbers as doubles, exact only up to 2^53.
  const ChildIdentity child{4294967295u, 133000000000000000ull};
  EXPECT_EQ(formatProcessEvent(ProcessEventKind::Spawn, 12, child, 18446744073709551615ull, {}, 0),
            R"([hollowmere:process] {"event":"spawn","launcherPid":12,"pid":4294967295,)"
            R"("createdFiletime":"133000000000000000","observedFiletime":"18446744073709551615"})");
  EXPECT_EQ(formatProcessEvent(ProcessEventKind::Exit, 12, child, 5, {}, 3221225477u),
            R"([hollowmere:process] {"event":"exit","launcherPid":12,"pid":4294967295,)"
            R"("createdFiletime":"133000000000000000","observedFiletime":"5","code":3221225477})");
  // No code key here, yet a zero creation time is still printed.
  EXPECT_EQ(formatProcessEvent(ProcessEventKind::WaitError, 1, {7, 0}, 0, {}, 0),
            R"([hollowmere:process] {"event":"wait-error","launcherPid":1,"pid":7,)"
            R"("createdFiletime":"0","observedFiletime":"0"})");
  // Both child keys vanish, even though a default identity is passed.
  EXPECT_EQ(formatProcessEvent(ProcessEventKind::IdentityError, 9, {}, 42, "ProcessBirthUnavailable", 0),
            R"([hollowmere:process] {"event":"identity-error","launcherPid":9,"observedFiletime":"42",)"
            R"("error":"ProcessBirthUnavailable"})");
}

}  // namespace
