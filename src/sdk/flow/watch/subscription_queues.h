// SubscriptionQueues: per watched service, a bounded queue of its instance
// changes (WatchService). The engine offers every instance event of the
// registry; an event for a service nobody watches is dropped, a full queue is
// tried once more after a short pause, and then the event is dropped with an
// error line ("buffer full") so that the registry's task is never held up.
//
//   SubscriptionQueues queues;
//   auto queue = queues.Watch({"Production", "orders"});
//   queues.Offer(event);                        // from the registry's update task
//   auto next = queue->Next(std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/consumer.h"
#include "corvane/service_key.h"

namespace corvane {

inline constexpr std::size_t kSubscriptionQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kSubscriptionRetryPause{10};

class SubscriptionQueues {
 public:
  SubscriptionQueues() = default;
  ~SubscriptionQueues() { Close(); }
  SubscriptionQueues(const SubscriptionQueues&) = delete;
  SubscriptionQueues& operator=(const SubscriptionQueues&) = delete;

  // The service's queue, created on the first watch.
  std::shared_ptr<InstanceEventQueue> Watch(const ServiceKey& service);
  // Puts the event on its service's queue without waiting; false when nobody watches or it was dropped.
  bool Offer(const InstanceEvent& event);
  // Ends every queue: readers get what is left, then nothing.
  void Close();

 private:
  class Queue;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<ServiceKey, std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);
};

}  // namespace corvane
