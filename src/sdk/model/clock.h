// The process clock: a time stored by a timer on the process's executor every 10 ms, so
// that the many hot-path readers (cache visit times, retry timing, statistics)
// pay an atomic load instead of a system call, at 10 ms resolution.
//
//   auto start = clock::Now();
//   ...
//   if (clock::Now() - start > timeout) ...
//
// The refresher starts on the first reading and is stopped when the process
// exits; readings after that fall back to the system clock. When nobody has
// read the clock for ten ticks the refresher parks (no timer is armed), so that
// an idle process does not wake every 10 ms; readings meanwhile take the
// system clock and a busy stretch of them sets the refresher going again.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::clock {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::chrono::milliseconds kRefreshInterval{10};

// The stored time; at most about one refresh interval behind the system clock.
TimePoint Now();

// Milliseconds since the Unix epoch, read from the system clock itself.
std::int64_t CurrentMillis();

}  // namespace corvane::clock
