#include "devcentre/watch_hub.h"

#include <algorithm>

#include "common/thread_start.h"

namespace corvane::devcentre {

WatchHub::WatchHub(std::chrono::nanoseconds hold) : hold_(hold) {}

WatchHub::~WatchHub() { Close(); }

Status WatchHub::Start() {
  if (timer_.joinable()) return Ok();
  auto thread = TryStartThread([this] { Run(); });
  if (!thread.ok()) return Fail("watch timer: " + thread.error().message());
  timer_ = std::move(*thread);
  return Ok();
}

void WatchHub::Close() {
  std::map<std::uint64_t, Waiter> waiting;
  {
    MutexLock lock(mu_);
    closed_ = true;
    waiting.swap(waiters_);
  }
  for (auto& [id, waiter] : waiting) waiter.done(std::nullopt);
  run_.Destroy();
  if (timer_.joinable()) timer_.join();
}

std::uint64_t WatchHub::Add(std::vector<WatchedFile> files, Done&& done) {
  MutexLock lock(mu_);
  if (closed_) return 0;
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, Waiter{std::move(files), std::chrono::steady_clock::now() + hold_, std::move(done)});
  return id;
}

bool WatchHub::Cancel(std::uint64_t id) {
  MutexLock lock(mu_);
  return waiters_.erase(id) > 0;
}

std::vector<WatchHub::Completion> WatchHub::Match(const std::vector<WatchEvent>& changes) {
  std::map<FileKey, const WatchEvent*> by_key;
  for (const auto& change : changes) by_key[change.key] = &change;
  std::vector<Completion> completions;
  MutexLock lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const WatchEvent* hit = nullptr;
    for (const auto& file : it->second.files) {
      const auto found = by_key.find(file.key);
      if (found != by_key.end() && IsNewerFor(file.known_version, found->second->version, found->second->deleted)) {
        hit = found->second;
        break;
      }
    }
    if (hit == nullptr) {
      ++it;
      continue;
    }
    completions.emplace_back(std::move(it->second.done), *hit);
    it = waiters_.erase(it);
  }
  return completions;
}

std::size_t WatchHub::WaitingCount() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

void WatchHub::Run() {
  // Every waiter gets the same hold time, so one added while this thread
  // sleeps has a later deadline than the wake-up already planned: sleeping
  // until the earliest known deadline (or one hold time) never misses one.
  while (true) {
    std::vector<Done> expired;
    std::chrono::nanoseconds sleep = hold_;
    {
      MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.done));
          it = waiters_.erase(it);
        } else {
          sleep = std::min<std::chrono::nanoseconds>(sleep, it->second.deadline - now);
          ++it;
        }
      }
    }
    for (auto& done : expired) done(std::nullopt);
    if (!run_.WaitFor(sleep)) return;
  }
}

}  // namespace corvane::devcentre
