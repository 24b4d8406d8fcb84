#include "sdk/flow/watch/subscription_queues.h"

#include <thread>

#include "corvane/log.h"

namespace corvane {

class SubscriptionQueues::Queue final : public InstanceEventQueue {
 public:
  Queue() : items_(kSubscriptionQueueCapacity) {}

  std::optional<InstanceEvent> Next(std::chrono::nanoseconds timeout) override { return items_.GetFor(timeout); }

  BlockingQueue<InstanceEvent> items_;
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
    if (auto it = queues_.find(event.Service); it != queues_.end()) queue = it->second;
  }
  if (!queue) {
    log::Base()->Debugf("{} {} not watch", event.Service.Namespace, event.Service.Service);
    return false;
  }
  if (queue->items_.TryPut(event)) return true;
  std::this_thread::sleep_for(kSubscriptionRetryPause);
  if (queue->items_.TryPut(event)) return true;
  log::Base()->Errorf("DoSubScribe {} {} pushToBufferChannel err:{}", event.Service.Namespace, event.Service.Service,
                      "buffer full");
  return false;
}

void SubscriptionQueues::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (auto& [key, queue] : queues_) queue->items_.Close();
}

}  // namespace corvane
