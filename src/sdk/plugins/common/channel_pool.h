// ChannelPool: one gRPC channel per server address, shared by every connection to it.
//
// The connection managers keep their own bookkeeping (which address, acquire
// and release, closing a connection after its use), but what a "connection"
// dials underneath is a lease on a pooled channel. A burst of calls, the held
// watch and the periodic syncs of every client context therefore share one
// HTTP/2 connection per address instead of opening one per call. A channel
// without leases is closed once it has been unused for its idle time-out; a
// channel found broken (transient failure) is replaced by a fresh one, so a
// new connection after an outage dials anew instead of waiting out the old
// channel's back-off.
//
//   auto lease = ChannelPool::Process().Acquire(address, connect_timeout, max_recv, idle_timeout);
//   if (!lease.ok()) return ...;                     // not connected within connect_timeout
//   auto stub = Service::NewStub((*lease)->Channel());
//   ...
//   lease->reset();                                  // the channel stays for idle_timeout
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/setting_value.h"
#include "sdk/plugins/common/channel_security.h"

namespace corvane::plugincommon {

class ChannelPool {
 public:
  // One user's hold on a pooled channel; released when destroyed.
  class Lease;

  static ChannelPool& Process();

  explicit ChannelPool(Executor& executor = Executor::Shared()) : tasks_(executor) {}
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // The shared channel to `address`, connected (or failing) within `connect_timeout`.
  Result<std::shared_ptr<Lease>> Acquire(const std::string& address, Duration connect_timeout,
                                         std::int64_t max_call_recv_msg_size, Duration idle_timeout,
                                         const ChannelSecurity& security = {});

  // Channels the pool holds right now, leased or waiting out their idle time.
  [[nodiscard]] std::size_t OpenChannels() const;

 private:
  // Address, receive limit, keepalive timing and security: channels differ in any of them.
  using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, ChannelSecurity>;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<grpc::Channel> channel;
    int users = 0;
    // When the channel last lost its last user; it closes once idle_timeout has passed since.
    Clock::time_point idle_since;
    Duration idle_timeout{};
    // At most one close check is armed per channel: short connections release
    // the channel after every call, and a timer per release would wake the
    // process as often as it calls.
    bool close_armed = false;
  };

  void Release(const Key& key, const std::shared_ptr<grpc::Channel>& channel, Duration idle_timeout) EXCLUDES(mu_);
  void ArmCloseCheck(const Key& key, Duration delay) EXCLUDES(mu_);
  // Closes the channel of `key` if it is still unused, else checks again when it may be.
  void CloseIfIdle(const Key& key) EXCLUDES(mu_);
  void Forget(const Key& key, const std::shared_ptr<grpc::Channel>& channel) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  TaskGroup tasks_;
};

class ChannelPool::Lease {
 public:
  Lease(ChannelPool& pool, Key key, std::shared_ptr<grpc::Channel> channel, Duration idle_timeout)
      : pool_(pool), key_(std::move(key)), channel_(std::move(channel)), idle_timeout_(idle_timeout) {}
  ~Lease() { pool_.Release(key_, channel_, idle_timeout_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  ChannelPool& pool_;
  const Key key_;
  const std::shared_ptr<grpc::Channel> channel_;
  const Duration idle_timeout_;
};

}  // namespace corvane::plugincommon
