#include "sdk/plugins/configconnector/corvane/centre_return.h"

#include <utility>

namespace corvane::configconnector {

CentreReturn::CentreReturn(AddressSource address, ChannelMaker make_channel, std::chrono::milliseconds probe_interval)
    : address_(std::move(address)), make_channel_(std::move(make_channel)), probe_interval_(probe_interval) {}

void CentreReturn::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  tasks_.Close();
  std::shared_ptr<grpc::Channel> dropped;
  std::vector<Waiter> waiters;  // their timers end them now
  MutexLock lock(mu_);
  dropped = std::move(probe_channel_);
  waiters.swap(waiters_);
}

void CentreReturn::OnCallFailed() {
  MutexLock lock(mu_);
  down_ = true;
  if (PausingLocked()) ArmProbeLocked();
}

void CentreReturn::OnAnswer() {
  MutexLock lock(mu_);
  if (down_) BackLocked();
}

void CentreReturn::BackLocked() {
  down_ = false;
  ++returns_;
  changed_.notify_all();
  // Posting only queues the rest of each pause on its own group.
  for (auto& waiter : std::exchange(waiters_, {})) {
    if (!waiter.done->exchange(true)) waiter.wake();
  }
}

bool CentreReturn::PausingLocked() {
  std::erase_if(waiters_, [](const Waiter& waiter) { return waiter.done->load(); });
  return pausing_ > 0 || !waiters_.empty();
}

void CentreReturn::PauseThen(std::chrono::nanoseconds pause, const std::shared_ptr<TaskGroup>& calls,
                             std::function<void()> resume) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  (void)calls->After(pause, [done, resume] {
    if (!done->exchange(true)) resume();
  });
  MutexLock lock(mu_);
  if (closed_) return;  // the timer alone ends it
  waiters_.push_back({done, [calls, resume = std::move(resume)] { (void)calls->Post(resume); }});
  if (down_) ArmProbeLocked();
}

bool CentreReturn::Pause(const RunContext& run, std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  const std::uint64_t seen = returns_;
  ++pausing_;
  if (down_) ArmProbeLocked();
  const std::stop_token stop = run.Token();
  lock.WaitFor(changed_, stop, pause, [&]() REQUIRES(mu_) { return returns_ != seen; });
  --pausing_;
  return !stop.stop_requested();
}

void CentreReturn::ArmProbeLocked() {
  if (probe_armed_ || closed_) return;
  probe_armed_ = tasks_.After(probe_interval_, [this] { Probe(); });
}

void CentreReturn::Probe() {
  std::shared_ptr<grpc::Channel> channel;
  {
    MutexLock lock(mu_);
    probe_armed_ = false;
    if (!down_ || !PausingLocked() || closed_) {
      probe_channel_.reset();
      return;
    }
    channel = probe_channel_;
  }
  if (!channel) {
    // Asked outside the lock: the source may take the connection manager's.
    if (const auto address = address_()) {
      if (auto made = make_channel_(*address); made.ok()) channel = std::move(made).value();
    }
  }
  // Asking for the state starts a connection attempt; nothing here waits for it.
  const grpc_connectivity_state state = channel ? channel->GetState(true) : GRPC_CHANNEL_SHUTDOWN;
  MutexLock lock(mu_);
  if (state == GRPC_CHANNEL_READY) {
    probe_channel_.reset();
    if (down_) BackLocked();
    return;
  }
  // A channel that failed waits out its own reconnect back-off: the next probe takes a fresh one.
  probe_channel_ = state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ? nullptr : channel;
  if (down_ && PausingLocked()) ArmProbeLocked();
}

}  // namespace corvane::configconnector
