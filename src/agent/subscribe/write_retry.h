// How often a local write that failed (read-only target, full disk, a path
// under a file) is tried again: after 1, 2, 4 ... seconds, at most 120 seconds
// apart, until it lands or a newer release takes its place.
//
//   WriteRetryOptions retry;                       // the product's schedule
//   strand.After(retry.Delay(attempt++), [..] { ... try again unless superseded ... });
#pragma once

#include <algorithm>
#include <chrono>

namespace corvane::agent::subscribe {

struct WriteRetryOptions {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{120'000};

  // The pause before retry number `attempt` (0 for the first retry).
  [[nodiscard]] std::chrono::milliseconds Delay(int attempt) const {
    std::chrono::milliseconds delay = first;
    for (int i = 0; i < attempt && delay < max; ++i) delay *= 2;
    return std::min(delay, max);
  }
};

}  // namespace corvane::agent::subscribe
