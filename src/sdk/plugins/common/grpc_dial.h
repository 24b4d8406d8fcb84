// gRPC connections (plaintext, or TLS when configured) for the connectors' connection managers.
//
// Both connectors dial the same way (blocking, bounded by the manager's
// connect time-out, a receive limit for every call, the channel shared per
// address through the ChannelPool) and both learn the
// client's own address from their first connection, so the dial lives here.
//
//   Result<std::unique_ptr<ClosableConn>> CreateConnection(const std::string& address, Duration timeout,
//                                                          ClientInfo& client_info) override {
//     return plugincommon::CreateGrpcConnection<v1::CorvaneGRPC>(address, timeout, max_recv_, security_, client_info);
//   }
//   ...
//   auto* conn = dynamic_cast<const plugincommon::GrpcStubConn<v1::CorvaneGRPC>*>(connection->Conn());
//   if (auto stub = conn->GetStub()) stub->ReportClient(&context, request, &response);
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/setting_value.h"
#include "sdk/network/connection.h"
#include "sdk/plugins/common/channel_pool.h"
#include "sdk/plugins/common/channel_security.h"

namespace corvane::plugincommon {

// One connection of a connection manager: a lease on the pooled channel to
// its address and the stub of one service on it.
template <typename Service>
class GrpcStubConn final : public ClosableConn {
 public:
  using Stub = typename Service::Stub;

  explicit GrpcStubConn(std::shared_ptr<ChannelPool::Lease> lease)
      : lease_(std::move(lease)), stub_(Service::NewStub(lease_->Channel())) {}

  // The stub, or null once the connection was closed.
  std::shared_ptr<Stub> GetStub() const {
    MutexLock lock(mu_);
    return stub_;
  }

  void Close() override {
    // Calls still holding the stub finish on it; the pool closes the channel
    // once nobody has used it for its idle time-out.
    MutexLock lock(mu_);
    stub_.reset();
    lease_.reset();
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<ChannelPool::Lease> lease_ GUARDED_BY(mu_);
  std::shared_ptr<Stub> stub_ GUARDED_BY(mu_);
};

// A channel to `address` that is connected when it is returned: the dial waits
// until the transport is up or `timeout` has passed.
// HTTP/2 keepalive pings of every channel: a ping after `time` without
// activity on an open call, and the connection is given up when no answer
// comes within `timeout`.
struct KeepaliveTiming {
  std::chrono::milliseconds time;
  std::chrono::milliseconds timeout;
};

// What the product uses: a ping every 5 minutes with a 20 s time-out. Servers
// refuse pings more often than every five minutes, and pings only run while
// calls are open; the calls' own deadlines notice a frozen peer sooner.
inline constexpr KeepaliveTiming kProductKeepalive{std::chrono::minutes(5), std::chrono::seconds(20)};

// A channel of its own (not yet connected) with the receive limit, keepalive
// timing and transport security; fails only when the TLS files cannot be used.
Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& address, std::int64_t max_call_recv_msg_size,
                                                  const KeepaliveTiming& keepalive,
                                                  const ChannelSecurity& security = {});

// A channel of its own to `address` that is connected when it is returned.
Result<std::shared_ptr<grpc::Channel>> DialChannel(const std::string& address, Duration timeout,
                                                   std::int64_t max_call_recv_msg_size,
                                                   const KeepaliveTiming& keepalive = kProductKeepalive);

// How long the look for a failed dial's cause may wait for a TCP answer.
inline constexpr std::chrono::milliseconds kDialCauseProbeWait{300};

// Why `channel` did not connect within `timeout`: "dial <address>: not
// connected within <timeout>" and, when it can be told, the reason
// (a refused connection, a time-out, a TLS or protocol mismatch). On an
// executor's worker it does not wait for the look: a cause that would need
// the wait is left out.
std::string NotConnectedText(grpc::Channel& channel, const std::string& address, Duration timeout);

struct LocalAddress {
  std::string Text;  // "ip:port" ("[ip]:port" for IPv6)
  std::string IP;
};

// The local end that a TCP connection to `address` ("host:port") gets, learned
// by opening one within `timeout` and closing it at once.
Result<LocalAddress> ProbeLocalAddress(const std::string& address, Duration timeout);

// How long a pooled channel stays open without users unless the connector says otherwise.
inline constexpr Duration kDefaultChannelIdleTimeout = std::chrono::seconds(3);

// A lease on the pooled channel to `address`, and while `client_info` holds no
// IP, learning it (and the hash key) from the local end of a connection to the
// same address.
Result<std::shared_ptr<ChannelPool::Lease>> DialAndLearnClientAddress(const std::string& address, Duration timeout,
                                                                      std::int64_t max_call_recv_msg_size,
                                                                      const ChannelSecurity& security,
                                                                      ClientInfo& client_info, Duration idle_timeout);

// What a connector's ConnCreator::CreateConnection does.
template <typename Service>
Result<std::unique_ptr<ClosableConn>> CreateGrpcConnection(const std::string& address, Duration timeout,
                                                           std::int64_t max_call_recv_msg_size,
                                                           const ChannelSecurity& security, ClientInfo& client_info,
                                                           Duration idle_timeout = kDefaultChannelIdleTimeout) {
  auto lease = DialAndLearnClientAddress(address, timeout, max_call_recv_msg_size, security, client_info, idle_timeout);
  if (!lease.ok()) return Fail(lease.error());
  return std::unique_ptr<ClosableConn>(std::make_unique<GrpcStubConn<Service>>(std::move(*lease)));
}

}  // namespace corvane::plugincommon
