#include "corvane/base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

using std::chrono::milliseconds;

std::vector<long long> Pauses(BackOff& backoff, int n) {
  std::vector<long long> out;
  for (int i = 0; i < n; ++i) out.push_back(backoff.Next().count());
  return out;
}

TEST(BackOff, DoublesUpToTheCapAndStaysThere) {
  BackOff backoff;  // the product's 1, 2, 4 ... 120 s
  EXPECT_EQ(Pauses(backoff, 9), (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
}

TEST(BackOff, ResetStartsOverFromTheInitialPause) {
  BackOff backoff({.initial = milliseconds(10), .multiplier = 3, .max = milliseconds(100)});
  EXPECT_EQ(Pauses(backoff, 4), (std::vector<long long>{10, 30, 90, 100}));
  backoff.Reset();
  EXPECT_EQ(Pauses(backoff, 2), (std::vector<long long>{10, 30}));
}

TEST(BackOff, OddOptionsNeitherShrinkNorGoNegative) {
  struct Case {
    BackOffOptions options;
    std::vector<long long> want;
  };
  const Case cases[] = {
      {{.initial = milliseconds(50), .multiplier = 0.5, .max = milliseconds(100)}, {50, 50, 50}},
      {{.initial = milliseconds(500), .multiplier = 2, .max = milliseconds(100)}, {100, 100, 100}},
      {{.initial = milliseconds(-5), .multiplier = 2, .max = milliseconds(100)}, {0, 0, 0}},
      {{.initial = milliseconds(7), .multiplier = 1.5, .max = milliseconds(-1)}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    BackOff backoff(c.options);
    EXPECT_EQ(Pauses(backoff, 3), c.want) << c.options.initial.count() << " x" << c.options.multiplier;
  }
}

}  // namespace
}  // namespace corvane
