#include "sdk/model/clock.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "common/thread_start.h"
#include "corvane/base/mutex.h"

namespace corvane::clock {
namespace {

// Constant-initialised and trivially destructible, so readers during static
// destruction (after the refresher below is gone) still see valid values.
std::atomic<std::int64_t> g_stored_ns{0};
std::atomic<bool> g_refreshing{false};
// Set by readers of the stored time; the refresher parks once nobody has read it for a while.
std::atomic<bool> g_read_since_tick{false};
// True while the refresher is parked; the reader that flips it back wakes it.
std::atomic<bool> g_parked{false};
// Reads of the system clock while the refresher is parked, counted per window.
std::atomic<std::int64_t> g_parked_window_ns{0};
std::atomic<int> g_parked_window_reads{0};
constexpr std::chrono::milliseconds kParkedWindow{100};
// Reads in one window that are worth waking the refresher for: fewer cost less on the system clock.
constexpr int kBusyReadsPerWindow = 100;

// Ticks without a reader before the refresher parks: an idle process does not wake every 10 ms.
constexpr int kQuietTicksBeforePark = 10;

std::int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Refresher {
 public:
  Refresher() {
    g_stored_ns.store(SystemNanos(), std::memory_order_relaxed);
    g_refreshing.store(true, std::memory_order_release);
    auto thread = TryStartThread<std::jthread>([this](std::stop_token stop) { Run(stop); });
    if (thread.ok()) {
      thread_ = std::move(*thread);
    } else {
      // Out of threads: every reading takes the system clock, which is only slower.
      g_refreshing.store(false, std::memory_order_release);
    }
  }
  ~Refresher() {
    // Readers fall back to the system clock from here on, so a stale stored
    // value is never served once the thread has stopped.
    g_refreshing.store(false, std::memory_order_release);
    thread_.request_stop();
    g_parked.store(false);
    g_parked.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

 private:
  void Run(const std::stop_token& stop) {
    MutexLock lock(mutex_);
    int quiet_ticks = 0;
    while (!stop.stop_requested()) {
      // The wait returns early only when a stop is requested.
      lock.WaitFor(wake_, stop, kRefreshInterval, [] { return false; });
      g_stored_ns.store(SystemNanos(), std::memory_order_relaxed);
      if (g_read_since_tick.exchange(false, std::memory_order_relaxed)) {
        quiet_ticks = 0;
        continue;
      }
      if (++quiet_ticks < kQuietTicksBeforePark) continue;
      // Readers use the system clock while parked; the first of them wakes the refresher.
      g_refreshing.store(false, std::memory_order_release);
      g_parked.store(true);
      if (stop.stop_requested()) break;
      g_parked.wait(true);
      if (stop.stop_requested()) break;
      g_stored_ns.store(SystemNanos(), std::memory_order_relaxed);
      g_refreshing.store(true, std::memory_order_release);
      quiet_ticks = 0;
    }
  }

  Mutex mutex_;  // only for the timed wait on wake_
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped before the members it uses go away
};

void EnsureRefresher() { static Refresher refresher; }

}  // namespace

TimePoint Now() {
  // Touches the function-local static only once, so no reader reaches it
  // again after it has been destroyed at exit.
  static const bool started = (EnsureRefresher(), true);
  (void)started;
  if (!g_refreshing.load(std::memory_order_acquire)) {
    const auto now = std::chrono::system_clock::now();
    if (g_parked.load(std::memory_order_relaxed)) {
      // An idle process reads the clock in a few short rounds a second: each
      // would wake the refresher for ten ticks. Those readers take the system
      // clock themselves; only a busy stretch of reads is worth its service.
      const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      const std::int64_t window = g_parked_window_ns.load(std::memory_order_relaxed);
      if (ns - window > std::chrono::nanoseconds(kParkedWindow).count()) {
        g_parked_window_ns.store(ns, std::memory_order_relaxed);
        g_parked_window_reads.store(1, std::memory_order_relaxed);
      } else if (g_parked_window_reads.fetch_add(1, std::memory_order_relaxed) + 1 >= kBusyReadsPerWindow &&
                 g_parked.exchange(false)) {
        g_parked.notify_one();
      }
    }
    return now;
  }
  g_read_since_tick.store(true, std::memory_order_relaxed);
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(g_stored_ns.load(std::memory_order_relaxed))));
}

std::int64_t CurrentMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvane::clock
