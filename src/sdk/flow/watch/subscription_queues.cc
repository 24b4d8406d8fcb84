#include "sdk/flow/watch/subscription_queues.h"

#include <deque>
#include <utility>
#include <vector>

#include "corvane/log.h"

namespace corvane {

class SubscriptionQueues::Queue final : public InstanceEventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  Queue() : items_(kSubscriptionQueueCapacity) {}

  std::optional<InstanceEvent> Next(std::chrono::nanoseconds timeout) override { return items_.GetFor(timeout); }

  BlockingQueue<InstanceEvent> items_;

  // Events whose first try found the queue full, oldest first, each with the time of its second try.
  struct Waiting {
    InstanceEvent event;
    Clock::time_point retry_at;
  };
  Mutex mu_;
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  bool retry_armed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<InstanceEventQueue> SubscriptionQueues::Watch(const ServiceKey& service) {
  MutexLock lock(mu_);
  auto& queue = queues_[service];
  if (!queue) queue = std::make_shared<Queue>();
  if (closed_) queue->items_.Close();
  return queue;
}

bool SubscriptionQueues::Offer(const InstanceEvent& event) {
  std::shared_ptr<Queue> queue;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (auto it = queues_.find(event.Service); it != queues_.end()) queue = it->second;
  }
  if (!queue) {
    log::Base()->Debugf("{} {} not watch", event.Service.Namespace, event.Service.Service);
    return false;
  }
  MutexLock lock(queue->mu_);
  // Behind a waiting event even when there is room now: the reader must see them in order.
  if (queue->waiting_.empty() && queue->items_.TryPut(event)) return true;
  queue->waiting_.push_back(
      {event, Queue::Clock::now() + std::chrono::duration_cast<Queue::Clock::duration>(retry_pause_)});
  if (!queue->retry_armed_) {
    queue->retry_armed_ = tasks_.After(std::chrono::duration_cast<TaskGroup::Duration>(retry_pause_),
                                       [this, queue] { RetryWaiting(queue); });
  }
  return true;
}

void SubscriptionQueues::RetryWaiting(const std::shared_ptr<Queue>& queue) {
  std::vector<ServiceKey> dropped;
  {
    MutexLock lock(queue->mu_);
    queue->retry_armed_ = false;
    const auto now = Queue::Clock::now();
    while (!queue->waiting_.empty()) {
      auto& head = queue->waiting_.front();
      if (!queue->items_.TryPut(head.event)) {
        if (head.retry_at > now) {
          // Queued behind an event that just had its second try: its own pause is not over yet.
          queue->retry_armed_ = tasks_.After(head.retry_at - now, [this, queue] { RetryWaiting(queue); });
          break;
        }
        dropped.push_back(head.event.Service);
      }
      queue->waiting_.pop_front();
    }
  }
  for (const auto& service : dropped) {
    log::Base()->Errorf("DoSubScribe {} {} pushToBufferChannel err:{}", service.Namespace, service.Service,
                        "buffer full");
  }
}

void SubscriptionQueues::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (auto& [key, queue] : queues_) queue->items_.Close();
  }
  // Pending second tries end here; one under way finishes first (it only finds closed queues).
  tasks_.Close();
}

}  // namespace corvane
