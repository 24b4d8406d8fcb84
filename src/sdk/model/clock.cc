#include "sdk/model/clock.h"

#include <atomic>
#include <optional>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::clock {
namespace {

// Constant-initialised and trivially destructible, so readers during static
// destruction (after the refresher below is gone) still see valid values.
std::atomic<std::int64_t> g_stored_ns{0};
std::atomic<bool> g_refreshing{false};
// Set by readers of the stored time; the refresher parks once nobody has read it for a while.
std::atomic<bool> g_read_since_tick{false};
// True while the refresher is parked; the reader that flips it back arms it again.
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

// Stores the time every tick as a timer on the process's executor; a chain of
// ticks ends once nobody read the clock for a while and a busy reader starts
// the next one, so an idle process holds no thread and no timer for it.
class Refresher {
 public:
  Refresher() { Arm(); }
  ~Refresher() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    ticks_.Close();
    // Readers fall back to the system clock from here on, so a stale stored
    // value is never served once the ticks have stopped; and none arms them again.
    g_refreshing.store(false, std::memory_order_release);
    g_parked.store(false);
  }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Starts a chain of ticks. Only one chain runs: the constructor starts the
  // first, and a later one only starts once the previous chain has parked.
  void Arm() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    quiet_ticks_.store(0, std::memory_order_relaxed);
    g_stored_ns.store(SystemNanos(), std::memory_order_relaxed);
    g_refreshing.store(true, std::memory_order_release);
    if (!ticks_.Repeat(kRefreshInterval, [this] { return Tick(); })) {
      // The executor is gone (the process is ending): readers take the system clock.
      g_refreshing.store(false, std::memory_order_release);
    }
  }

 private:
  std::optional<TaskGroup::Duration> Tick() {
    g_stored_ns.store(SystemNanos(), std::memory_order_relaxed);
    if (g_read_since_tick.exchange(false, std::memory_order_relaxed)) {
      quiet_ticks_.store(0, std::memory_order_relaxed);
      return kRefreshInterval;
    }
    if (quiet_ticks_.fetch_add(1, std::memory_order_relaxed) + 1 < kQuietTicksBeforePark) return kRefreshInterval;
    // Readers use the system clock while parked; the first busy one arms the next chain.
    g_refreshing.store(false, std::memory_order_release);
    g_parked.store(true);
    return std::nullopt;
  }

  Mutex mu_;  // arming is rare: only when a busy stretch of reads follows a parked spell
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<int> quiet_ticks_{0};
  TaskGroup ticks_;  // last: closed before the members its ticks use go away
};

Refresher& TheRefresher() {
  static Refresher refresher;
  return refresher;
}

void EnsureRefresher() { (void)TheRefresher(); }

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
        TheRefresher().Arm();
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
