// WatchEngine: WatchAllInstances and WatchAllServices over the local registry.
//
// A watch marks its data as watched in the registry (watched data never
// expires), loads it when the client does not hold it yet, and is filed
// under its service and its id. In notify mode the call returns at once with
// the current data and a cancel function, and the caller's listener runs
// after every later change. In long-pull mode the call waits until the data's
// hash differs from the caller's wait index, or until the wait time passes,
// and returns the latest data; the watch then ends by itself.
//
//   WatchEngine watches(registry, load_timeout);
//   auto watch = watches.WatchAllInstances(request);   // from the API
//   watches.OnServiceEvent(key, new_value);            // from the registry's update task
//   watches.Destroy();                                 // wakes every waiting long pull
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/consumer.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/localregistry/local_registry.h"

namespace corvane {

class WatchEngine {
 public:
  WatchEngine(std::shared_ptr<LocalRegistry> registry, std::chrono::nanoseconds load_timeout)
      : registry_(std::move(registry)), load_timeout_(load_timeout) {}
  ~WatchEngine() { Destroy(); }
  WatchEngine(const WatchEngine&) = delete;
  WatchEngine& operator=(const WatchEngine&) = delete;

  SDKResult<WatchAllInstancesResponse> WatchAllInstances(const WatchAllInstancesRequest& request);
  SDKResult<WatchAllServicesResponse> WatchAllServices(const WatchAllServicesRequest& request);
  // Ends a notify-mode watch; unknown ids are ignored.
  void CancelWatch(std::uint64_t id);

  // A new value of registry data arrived: notify-mode listeners run, long pulls wake.
  void OnServiceEvent(const ServiceEventKey& key, const std::shared_ptr<const RegistryValue>& value);

  // Ends every watch; waiting long pulls return at once.
  void Destroy();

  [[nodiscard]] std::size_t WatchCount() const;

  static InstancesResult ToInstancesResult(const ServiceInstances& instances);
  static ServicesResult ToServicesResult(const ServicesValue& services);

 private:
  using Listener = std::function<void(const std::shared_ptr<const RegistryValue>&)>;
  struct Watch {
    ServiceEventKey key;
    Listener listener;  // empty for long pulls
  };

  // The data as the registry holds it now (never null).
  std::shared_ptr<const RegistryValue> Current(const ServiceEventKey& key) const;
  // Files a watch, marks the data watched and loads it; waits up to the load time-out for the first answer.
  SDKResult<std::uint64_t> Add(const ServiceEventKey& key, Listener listener);
  void Remove(std::uint64_t id);
  // One watch of either kind: `convert` turns the registry's value into the caller's `field`.
  template <typename Value, typename Data, typename Response>
  SDKResult<Response> Run(const ServiceEventKey& key, WatchMode mode, const std::function<void(const Data&)>& callback,
                          std::uint64_t wait_index, std::chrono::nanoseconds wait_time, Data (*convert)(const Value&),
                          Data Response::*field);
  // Waits until the data's hash differs from `wait_index` or `wait_time` passes; the latest data.
  std::shared_ptr<const RegistryValue> LongPull(std::uint64_t id, const ServiceEventKey& key, std::uint64_t wait_index,
                                                std::chrono::nanoseconds wait_time);

  const std::shared_ptr<LocalRegistry> registry_;
  const std::chrono::nanoseconds load_timeout_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable Mutex mu_;
  std::condition_variable changed_;
  bool destroyed_ GUARDED_BY(mu_) = false;
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // grows with every event
  std::map<std::uint64_t, Watch> by_id_ GUARDED_BY(mu_);
  std::map<ServiceEventKey, std::map<std::uint64_t, Watch*>> by_service_ GUARDED_BY(mu_);
};

}  // namespace corvane
