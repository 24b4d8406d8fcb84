#include "agent/service/heartbeat.h"

#include <utility>

namespace corvane::agent::service {

Status Heartbeat::Start(const ThreadStarter& start_thread) {
  MutexLock lock(mu_);
  if (thread_.joinable() || stopped_) return Ok();
  auto thread = TryStartThread(start_thread, [this] { Loop(); });
  if (!thread.ok()) return Fail(thread.error());
  thread_ = std::move(*thread);
  return Ok();
}

void Heartbeat::Stop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void Heartbeat::Loop() {
  auto next = std::chrono::steady_clock::now() + every_;
  while (true) {
    {
      MutexLock lock(mu_);
      if (lock.WaitUntil(wake_, next, [this]() REQUIRES(mu_) { return stopped_; })) return;
    }
    beat_();
    // Paced from the clock, not from the last beat: a slow beat does not push the others back.
    next += every_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace corvane::agent::service
