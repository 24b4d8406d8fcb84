#include "sdk/plugins/common/channel_pool.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "corvane/base/duration_text.h"
#include "corvane/base/mutex.h"
#include "sdk/plugins/common/grpc_dial.h"

namespace corvane::plugincommon {

ChannelPool& ChannelPool::Process() {
  // Never destroyed, like the executor it runs its idle closes on.
  static ChannelPool* const pool = new ChannelPool();
  return *pool;
}

Result<std::shared_ptr<ChannelPool::Lease>> ChannelPool::Acquire(const std::string& address, Duration connect_timeout,
                                                                 std::int64_t max_call_recv_msg_size,
                                                                 Duration idle_timeout,
                                                                 const ChannelSecurity& security) {
  const KeepaliveTiming keepalive = kProductKeepalive;
  Key key{address, max_call_recv_msg_size, keepalive.time.count(), keepalive.timeout.count(), security};
  std::shared_ptr<grpc::Channel> channel;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[key];
    // A broken channel would make the new user wait out its reconnect back-off:
    // its current users keep it, newcomers get a fresh one.
    if (entry.channel && entry.channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      entry.channel.reset();
      entry.users = 0;
    }
    if (!entry.channel) {
      auto made = NewChannel(address, max_call_recv_msg_size, keepalive, security);
      if (!made.ok()) {
        entries_.erase(key);
        return Fail(made.error());
      }
      entry.channel = std::move(made).value();
    }
    ++entry.users;
    channel = entry.channel;
  }
  auto lease = std::make_shared<Lease>(*this, key, channel, idle_timeout);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connect_timeout)) {
    Forget(key, channel);
    return Fail(NotConnectedText(*channel, address, connect_timeout));
  }
  return lease;
}

void ChannelPool::Release(const Key& key, const std::shared_ptr<grpc::Channel>& channel, Duration idle_timeout) {
  {
    MutexLock lock(mu_);
    const auto it = entries_.find(key);
    // Replaced or forgotten meanwhile: the pool no longer counts this channel's users.
    if (it == entries_.end() || it->second.channel != channel) return;
    Entry& entry = it->second;
    if (--entry.users > 0) return;
    entry.idle_since = Clock::now();
    entry.idle_timeout = idle_timeout;
    if (entry.close_armed) return;  // the armed check looks at idle_since when it fires
    entry.close_armed = true;
  }
  ArmCloseCheck(key, idle_timeout);
}

void ChannelPool::ArmCloseCheck(const Key& key, Duration delay) {
  if (tasks_.After(delay, [this, key] { CloseIfIdle(key); })) return;
  MutexLock lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) it->second.close_armed = false;
}

void ChannelPool::CloseIfIdle(const Key& key) {
  std::shared_ptr<grpc::Channel> closing;
  std::optional<Duration> look_again;
  {
    MutexLock lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    const auto due = entry.idle_since + entry.idle_timeout;
    const auto now = Clock::now();
    if (entry.users > 0) {
      // In use again: its next release arms a check of its own.
      entry.close_armed = false;
    } else if (now < due) {
      // Used and released again meanwhile: look again when that release's time-out is over.
      look_again = std::chrono::duration_cast<Duration>(due - now);
    } else {
      closing = std::move(entry.channel);
      entries_.erase(it);
    }
  }
  if (look_again) ArmCloseCheck(key, *look_again);
  // The last reference goes here, outside the lock (with a channel of its own, the TCP connection goes with it).
}

void ChannelPool::Forget(const Key& key, const std::shared_ptr<grpc::Channel>& channel) {
  std::shared_ptr<grpc::Channel> dropped;
  MutexLock lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.channel != channel) return;
  dropped = std::move(it->second.channel);
  entries_.erase(it);
}

std::size_t ChannelPool::OpenChannels() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace corvane::plugincommon
