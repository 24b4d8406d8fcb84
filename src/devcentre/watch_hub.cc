#include "devcentre/watch_hub.h"

#include <algorithm>

#include "common/thread_start.h"

namespace corvane::devcentre {

std::size_t WatchHub::FileKeyHash::operator()(const FileKey& key) const noexcept {
  const std::hash<std::string> hash;
  std::size_t seed = hash(key.ns);
  for (const std::string* part : {&key.group, &key.file}) {
    seed ^= hash(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

WatchHub::WatchHub(std::chrono::nanoseconds hold, std::size_t max_waiters) : hold_(hold), max_waiters_(max_waiters) {}

WatchHub::~WatchHub() { Close(); }

Status WatchHub::Start() {
  if (timer_.joinable()) return Ok();
  auto thread = TryStartThread([this] { Run(); });
  if (!thread.ok()) return Fail("watch timer: " + thread.error().message());
  timer_ = std::move(*thread);
  return Ok();
}

void WatchHub::Close() {
  Waiters waiting;
  {
    MutexLock lock(mu_);
    closed_ = true;
    waiting.swap(waiters_);
    by_file_.clear();
  }
  for (auto& [id, waiter] : waiting) waiter.done(std::nullopt);
  run_.Destroy();
  if (timer_.joinable()) timer_.join();
}

std::uint64_t WatchHub::Add(std::vector<WatchedFile> files, Done&& done) {
  MutexLock lock(mu_);
  if (closed_) return 0;
  if (waiters_.size() >= max_waiters_) return kFull;
  const std::uint64_t id = next_id_++;
  for (const auto& file : files) by_file_[file.key].insert(id);
  waiters_.emplace(id, Waiter{std::move(files), std::chrono::steady_clock::now() + hold_, std::move(done)});
  return id;
}

WatchHub::Done WatchHub::RemoveLocked(Waiters::iterator it) {
  for (const auto& file : it->second.files) {
    const auto indexed = by_file_.find(file.key);
    if (indexed == by_file_.end()) continue;  // a key the waiter held twice
    indexed->second.erase(it->first);
    if (indexed->second.empty()) by_file_.erase(indexed);
  }
  Done done = std::move(it->second.done);
  waiters_.erase(it);
  return done;
}

bool WatchHub::Cancel(std::uint64_t id) {
  MutexLock lock(mu_);
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;
  (void)RemoveLocked(it);
  return true;
}

std::vector<WatchHub::Completion> WatchHub::Match(const std::vector<WatchEvent>& changes) {
  std::unordered_map<FileKey, const WatchEvent*, FileKeyHash> by_key;
  for (const auto& change : changes) by_key[change.key] = &change;
  std::vector<Completion> completions;
  MutexLock lock(mu_);
  // Only waiters that hold a changed file are looked at; in id order, so
  // completions keep the order in which the watches arrived.
  std::vector<std::uint64_t> candidates;
  for (const auto& [key, change] : by_key) {
    const auto indexed = by_file_.find(key);
    if (indexed != by_file_.end()) candidates.insert(candidates.end(), indexed->second.begin(), indexed->second.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::uint64_t id : candidates) {
    const auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    // The first of the waiter's files, in its own order, that is newer for it.
    const WatchEvent* hit = nullptr;
    for (const auto& file : it->second.files) {
      const auto found = by_key.find(file.key);
      if (found != by_key.end() && IsNewerFor(file.known_version, found->second->version, found->second->deleted)) {
        hit = found->second;
        break;
      }
    }
    if (hit == nullptr) continue;
    completions.emplace_back(RemoveLocked(it), *hit);
  }
  return completions;
}

std::size_t WatchHub::WaitingCount() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

void WatchHub::Run() {
  // Every waiter gets the same hold time, so the oldest waiter is the next to
  // expire, and one added while this thread sleeps expires after the wake-up
  // already planned: sleeping until the oldest deadline (or one hold time)
  // never misses one.
  while (true) {
    std::vector<Done> expired;
    std::chrono::nanoseconds sleep = hold_;
    {
      MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!waiters_.empty() && waiters_.begin()->second.deadline <= now) {
        expired.push_back(RemoveLocked(waiters_.begin()));
      }
      if (!waiters_.empty()) sleep = std::min<std::chrono::nanoseconds>(sleep, waiters_.begin()->second.deadline - now);
    }
    for (auto& done : expired) done(std::nullopt);
    if (!run_.WaitFor(sleep)) return;
  }
}

}  // namespace corvane::devcentre
