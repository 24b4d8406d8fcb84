/*
 * Checks BackOff, whose Next hands out one pause per call. Its ceiling starts at the initial
 * pause, is multiplied after each call and is capped at the maximum, and a jitter source then
 * scales the pause between zero and that ceiling. NoJitter gives the ceiling itself, Seeded gives
 * a repeatable draw, and any callable returning a double can serve as the source. Reset returns to
 * the initial ceiling.
 */
#include "corvane/base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Calls Next n times in a row, so each entry is one step further along the schedule.
std::vector<long long> Pauses(BackOff& backoff, int n) {
  std::vector<long long> out;
  for (int i = 0; i < n; ++i) out.push_back(backoff.Next().count());
  return out;
}

TEST(BackOff, DoublesUpToTheCapAndStaysThere) {
  // Default options start at 1000 ms and double. The eighth step, 128000, is cut to the 120000
  // cap, and the ninth stays there.
  BackOff backoff({}, BackOff::NoJitter());  // the product's ceilings 1, 2, 4 ... 120 s
  EXPECT_EQ(Pauses(backoff, 9), (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
}

TEST(BackOff, ResetStartsOverFromTheInitialPause) {
  BackOff backoff({.initial = milliseconds(10), .multiplier = 3, .max = milliseconds(100)}, BackOff::NoJitter());
  // Tripling gives 10, 30, 90, and then 270, which is capped to 100.
  EXPECT_EQ(Pauses(backoff, 4), (std::vector<long long>{10, 30, 90, 100}));
  backoff.Reset();
  EXPECT_EQ(Pauses(backoff, 2), (std::vector<long long>{10, 30}));
}

TEST(BackOff, OddOptionsNeitherShrinkNorGoNegative) {
  struct Case {
    BackOffOptions options;
    std::vector<long long> want;
  };
  // A multiplier below 1 leaves the pause at its start instead of shrinking it. An initial pause
  // above the max is cut to the max. A negative initial or a negative max gives 0 on every step.
  const Case cases[] = {
      {{.initial = milliseconds(50), .multiplier = 0.5, .max = milliseconds(100)}, {50, 50, 50}},
      {{.initial = milliseconds(500), .multiplier = 2, .max = milliseconds(100)}, {100, 100, 100}},
      {{.initial = milliseconds(-5), .multiplier = 2, .max = milliseconds(100)}, {0, 0, 0}},
      {{.initial = milliseconds(7), .multiplier = 1.5, .max = milliseconds(-1)}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    BackOff backoff(c.options, BackOff::NoJitter());
    EXPECT_EQ(Pauses(backoff, 3), c.want) << c.options.initial.count() << " x" << c.options.multiplier;
  }
}

// Full jitter: every pause lies in [0, ceiling], the ceilings follow the
// schedule above, and a seeded source gives the same pauses again.
TEST(BackOff, JitteredPausesStayUnderTheGrowingCeiling) {
  const BackOffOptions options{.initial = milliseconds(100), .multiplier = 2, .max = milliseconds(1000)};
  BackOff ceilings(options, BackOff::NoJitter());
  // With these options the ceilings are 100, 200, 400, 800 and then 1000 for the rest of the 40
  // steps.
  const std::vector<long long> tops = Pauses(ceilings, 40);

  BackOff jittered(options, BackOff::Seeded(42));
  const std::vector<long long> pauses = Pauses(jittered, 40);
  bool below_top = false;
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(pauses[i], 0) << i;
    EXPECT_LE(pauses[i], tops[i]) << i;
    // At least one draw must fall strictly under its ceiling, which a source that always returned
    // the top would fail.
    below_top |= pauses[i] < tops[i];
  }
  EXPECT_TRUE(below_top) << "no pause was drawn under its ceiling";

  BackOff again(options, BackOff::Seeded(42));
  EXPECT_EQ(Pauses(again, 40), pauses);
  BackOff other(options, BackOff::Seeded(43));
  // A different seed must give a different list of 40 pauses.
  EXPECT_NE(Pauses(other, 40), pauses);
}

TEST(BackOff, JitterEndsAtTheRangeEdgesAndResetStartsOver) {
  const BackOffOptions options{.initial = milliseconds(10), .multiplier = 2, .max = milliseconds(40)};
  BackOff bottom(options, [] { return 0.0; });
  EXPECT_EQ(Pauses(bottom, 4), (std::vector<long long>{0, 0, 0, 0}));
  // Out-of-range draws are clamped rather than trusted.
  BackOff wild(options, [] { return 7.5; });
  // Each draw is held to 1, so the pauses equal the ceilings 10, 20, 40 and 40 themselves.
  EXPECT_EQ(Pauses(wild, 4), (std::vector<long long>{10, 20, 40, 40}));
  // PeekCeiling reads the current ceiling: 40 after four steps, and back to 10 after Reset.
  EXPECT_EQ(wild.PeekCeiling().count(), 40);
  wild.Reset();
  EXPECT_EQ(wild.PeekCeiling().count(), 10);
  BackOff half(options, [] { return 0.5; });
  // A draw of 0.5 gives half of the ceilings 10, 20 and 40.
  EXPECT_EQ(Pauses(half, 3), (std::vector<long long>{5, 10, 20}));
}

TEST(BackOff, TheProcessSourceDrawsWithinTheUnitRange) {
  // No source is passed, so the process-wide one is used. Equal initial and max with multiplier 1
  // hold the ceiling at 1000, so only the draw varies.
  BackOff backoff({.initial = milliseconds(1000), .multiplier = 1, .max = milliseconds(1000)});
  for (int i = 0; i < 200; ++i) {
    const auto pause = backoff.Next().count();
    ASSERT_GE(pause, 0);
    ASSERT_LE(pause, 1000);
  }
}

}  // namespace
}  // namespace corvane
