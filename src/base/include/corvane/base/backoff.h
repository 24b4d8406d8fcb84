// BackOff: the growing pause between attempts of a failing call.
//
// The first pause is `initial`; every further one is the previous times
// `multiplier`, capped at `max`. A success resets it, so the next failure
// starts again from `initial`. Deterministic (no jitter): the same options
// give the same pauses, which is what callers and their tests rely on.
//
//   BackOff backoff({.initial = 1s, .multiplier = 2, .max = 120s});   // 1, 2, 4 ... 64, 120, 120 s
//   while (!Call().ok()) {
//     if (!run.WaitFor(backoff.Next())) return;   // cut short when the owner ends
//   }
//   backoff.Reset();
//
// Not thread-safe: one BackOff belongs to one sequence of attempts.
#pragma once

#include <chrono>

namespace corvane {

struct BackOffOptions {
  std::chrono::milliseconds initial{1000};
  double multiplier = 2.0;
  std::chrono::milliseconds max{120000};
};

class BackOff {
 public:
  explicit BackOff(BackOffOptions options = {}) : options_(options) {}

  // The pause before the next attempt; each call grows it.
  [[nodiscard]] std::chrono::milliseconds Next();
  // After a success: the next pause is `initial` again.
  void Reset() { current_ = std::chrono::milliseconds::zero(); }

  const BackOffOptions& Options() const { return options_; }

 private:
  BackOffOptions options_;
  std::chrono::milliseconds current_{0};  // zero before the first pause
};

}  // namespace corvane
