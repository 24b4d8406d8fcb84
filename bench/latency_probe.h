// What the propagation benchmarks share: waiting for a file to hold a given
// content, and nearest-rank percentiles of the waits.
//
//   const auto written = Clock::now();
//   ReplaceFile(source, "v2");
//   if (auto seen = WaitForContent(mirror, "v2", written + 10s)) millis.push_back(...);
//   std::sort(millis.begin(), millis.end());
//   Percentile(millis, 0.99);
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// Polls `path` until it holds `content`; the time it did, or nothing by `deadline`.
inline std::optional<Clock::time_point> WaitForContent(const std::string& path, const std::string& content,
                                                       Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (testing::ReadFile(path) == content) return Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return std::nullopt;
}

// Nearest rank: the smallest sample that at least p of all samples do not exceed; NaN without samples.
inline double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace corvane::bench
