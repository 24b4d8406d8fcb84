#include "common/blocking_lane.h"

#include <pthread.h>

#include <vector>

#include "common/thread_start.h"

namespace corvane {

BlockingLane::BlockingLane(Options options) : shared_(std::make_shared<Shared>(options)) {}

BlockingLane::~BlockingLane() {
  MutexLock lock(shared_->mu);
  lock.Wait(shared_->changed, [&]() REQUIRES(shared_->mu) { return shared_->threads == 0; });
}

void BlockingLane::Run(const std::shared_ptr<Shared>& shared) {
  pthread_setname_np(pthread_self(), "corvane-lane");
  MutexLock lock(shared->mu);
  while (!shared->queue.empty()) {
    auto [owner, task] = std::move(shared->queue.front());
    shared->queue.pop_front();
    auto& count = shared->counts[owner];
    --count.queued;
    ++count.running;
    lock.Unlock();
    task();
    task = nullptr;  // captures are released outside the lock
    lock.Lock();
    auto it = shared->counts.find(owner);
    if (--it->second.running == 0 && it->second.queued == 0) shared->counts.erase(it);
    shared->changed.notify_all();
  }
  // Nothing queued: the thread leaves rather than wait, so an idle lane holds none.
  --shared->threads;
  shared->changed.notify_all();
}

bool BlockingLane::Jobs::Post(Task& job) {
  MutexLock lock(lane_->mu);
  if (closed_) return false;
  if (lane_->threads < lane_->options.limit) {
    // The thread keeps the lane's state: the last one may still be leaving when the lane goes.
    auto thread = TryStartThread([shared = lane_] { Run(shared); });
    if (thread.ok()) {
      thread->detach();
      ++lane_->threads;
    } else if (lane_->threads == 0) {
      return false;  // no thread would ever take it
    }
  }
  lane_->queue.emplace_back(this, std::move(job));
  ++lane_->counts[this].queued;
  return true;
}

void BlockingLane::Jobs::Close() {
  std::vector<Task> dropped;
  {
    MutexLock lock(lane_->mu);
    closed_ = true;
    auto& counts = lane_->counts;
    if (auto it = counts.find(this); it != counts.end() && it->second.queued > 0) {
      for (auto job = lane_->queue.begin(); job != lane_->queue.end();) {
        if (job->first != this) {
          ++job;
          continue;
        }
        dropped.push_back(std::move(job->second));
        job = lane_->queue.erase(job);
      }
      it->second.queued = 0;
    }
    lock.Wait(lane_->changed, [&]() REQUIRES(lane_->mu) {
      auto it = counts.find(this);
      return it == counts.end() || it->second.running == 0;
    });
    counts.erase(this);
  }
  // Their captures are released outside the lock: they may post work of their own.
  dropped.clear();
}

}  // namespace corvane
