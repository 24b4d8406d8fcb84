// BackOff: the pause between attempts of a failing call.
//
// Attempt n (from 0) may wait up to min(max, initial * multiplier^n); the pause
// itself is drawn uniformly from [0, that ceiling] ("full jitter"), so that
// many clients failing together (a centre restart) do not come back in step.
// A success resets the schedule, so the next failure starts from `initial`.
//
//   BackOff backoff({.initial = 1s, .multiplier = 2, .max = 120s});   // ceilings 1, 2, 4 ... 64, 120, 120 s
//   if (!Call().ok()) tasks.After(backoff.Next(), [&] { CallAgain(); });   // a timer, never a sleep
//   ...
//   backoff.Reset();
//
// The random source is the process's own unless the caller gives one (tests
// give a seeded or a fixed one to know the pauses).
//
// Not thread-safe: one BackOff belongs to one sequence of attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane {

struct BackOffOptions {
  std::chrono::milliseconds initial{1000};
  double multiplier = 2.0;
  std::chrono::milliseconds max{120000};
};

class BackOff {
 public:
  // Gives a number in [0, 1]; the pause is that share of the current ceiling.
  using UnitRandom = std::function<double()>;

  explicit BackOff(BackOffOptions options = {}, UnitRandom random = {});

  // The pause before the next attempt; each call grows the ceiling.
  [[nodiscard]] std::chrono::milliseconds Next();
  // The ceiling the next pause is drawn under (what Next would give without jitter).
  [[nodiscard]] std::chrono::milliseconds PeekCeiling() const;
  // After a success: the next ceiling is `initial` again.
  void Reset() { ceiling_ = std::chrono::milliseconds::zero(); }

  const BackOffOptions& Options() const { return options_; }

  // The process's random source: a generator per thread, seeded once.
  static double ProcessUnitRandom();
  // A reproducible source for tests: the same seed gives the same pauses.
  static UnitRandom Seeded(std::uint64_t seed);
  // Always the top of the range: the pauses are the ceilings themselves.
  static UnitRandom NoJitter() {
    return [] { return 1.0; };
  }

 private:
  [[nodiscard]] std::chrono::milliseconds GrownCeiling() const;

  BackOffOptions options_;
  UnitRandom random_;
  std::chrono::milliseconds ceiling_{0};  // zero before the first pause
};

}  // namespace corvane
