// SubscriptionQueues: per watched service, a bounded queue of its instance
// changes (WatchService). The engine offers every instance event of the
// registry; an event for a service nobody watches is dropped, a full queue is
// tried once more after a short pause, and then the event is dropped with an
// error line ("buffer full") so that the registry's task is never held up.
//
// The pause is a timer: Offer returns at once, and an event waiting for its
// second try keeps later events of its service behind it, so a reader still
// sees them in the order they were offered.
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

#include "common/executor.h"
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
  // `retry_pause` is the product's pause; tests stretch it.
  explicit SubscriptionQueues(Executor& executor = Executor::Shared(),
                              std::chrono::nanoseconds retry_pause = kSubscriptionRetryPause)
      : retry_pause_(retry_pause), tasks_(executor) {}
  ~SubscriptionQueues() { Close(); }
  SubscriptionQueues(const SubscriptionQueues&) = delete;
  SubscriptionQueues& operator=(const SubscriptionQueues&) = delete;

  // The service's queue, created on the first watch.
  std::shared_ptr<InstanceEventQueue> Watch(const ServiceKey& service);
  // Puts the event on its service's queue without waiting; an event that finds
  // the queue full (or earlier events still waiting) gets its second try on a
  // timer. False when nobody watches the service or the queues are closed.
  bool Offer(const InstanceEvent& event);
  // Ends every queue: readers get what is left, then nothing. Events waiting
  // for their second try are dropped.
  void Close();

 private:
  class Queue;
  // The second tries of `queue`'s waiting events whose pause is over, in order.
  void RetryWaiting(const std::shared_ptr<Queue>& queue);

  const std::chrono::nanoseconds retry_pause_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<ServiceKey, std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);
  TaskGroup tasks_;
};

}  // namespace corvane
