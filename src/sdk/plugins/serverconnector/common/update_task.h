// One registered service and kind of data as the discovery part keeps it:
// its state (first request, retry, long running), its handler, and the times
// and counters the send loop and the logs use. States change only by
// compare-and-swap; times are atomic slots (0: unset).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/setting_value.h"
#include "corvane/service_key.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/model/clock.h"

namespace corvane::serverconnector {

enum TaskState : int { firstTask = 0, retryTask = 1, longRunning = 2 };

// "firstTask", "retryTask", "longRunning".
std::string_view TaskStateToString(int state);

// "2006-01-02 15:04:05" in local time.
std::string LocalTimeText(clock::TimePoint time);

// A time slot: nanoseconds of the shared clock since the epoch, 0 while unset.
class AtomicTime {
 public:
  void Set(clock::TimePoint time) { ns_.store(time.time_since_epoch().count()); }
  void Clear() { ns_.store(0); }
  bool IsSet() const { return ns_.load() != 0; }
  clock::TimePoint Get() const { return clock::TimePoint(clock::TimePoint::duration(ns_.load())); }
  // "2006-01-02 15:04:05" in local time, or "<nil>".
  std::string String() const;

 private:
  std::atomic<clock::TimePoint::duration::rep> ns_{0};
};

struct ServiceUpdateTask {
  ServiceUpdateTask(ServiceEventKey key, std::string target_cluster, Duration interval,
                    std::shared_ptr<EventHandler> event_handler)
      : Key(std::move(key)),
        updateInterval(interval),
        handler(std::move(event_handler)),
        target_(std::move(target_cluster)) {}

  const ServiceEventKey Key;
  std::atomic<int> longRun{firstTask};
  const Duration updateInterval;
  const std::shared_ptr<EventHandler> handler;
  AtomicTime msgSendTime;
  AtomicTime lastUpdateTime;
  std::atomic<std::uint64_t> totalRequests{0};
  std::atomic<std::uint64_t> successUpdates{0};
  AtomicTime retryDeadline;
  Mutex retryLock;  // one retry step of the task at a time

  std::string TargetCluster() const {
    MutexLock lock(target_mu_);
    return target_;
  }
  void SetTargetCluster(std::string target) {
    MutexLock lock(target_mu_);
    target_ = std::move(target);
  }
  bool CompareAndSwapState(int from, int to) { return longRun.compare_exchange_strong(from, to); }
  // Due when a first request, never answered, or its interval has passed.
  bool NeedUpdate(clock::TimePoint now) const;

  // {namespace: "<ns>", service: "<service>", event: <event>, longRun: <state>}
  std::string String() const;

 private:
  mutable Mutex target_mu_;
  std::string target_ GUARDED_BY(target_mu_);
};

}  // namespace corvane::serverconnector
