#include "sdk/plugins/common/grpc_dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/executor.h"
#include "common/unique_fd.h"
#include "corvane/base/duration_text.h"
#include "corvane/log.h"
#include "sdk/model/hash.h"

namespace corvane::plugincommon {
namespace {

int TimeoutMillis(Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

Result<LocalAddress> LocalEndOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return Fail(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return LocalAddress{fmt::format("[{}]:{}", text, ntohs(v6.sin6_port)), text};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
  return LocalAddress{fmt::format("{}:{}", text, ntohs(v4.sin_port)), text};
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> NewChannel(const std::string& address, std::int64_t max_call_recv_msg_size,
                                                  const KeepaliveTiming& keepalive, const ChannelSecurity& security) {
  auto credentials = ChannelCredentialsFor(security);
  if (!credentials.ok()) return Fail(credentials.error());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(std::clamp<std::int64_t>(max_call_recv_msg_size, 0, INT_MAX)));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // A channel is one TCP connection: closing it must not leave a shared
  // subchannel behind, and a replaced channel must really dial anew.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  ApplyServerName(security, args);
  return grpc::CreateCustomChannel(address, *credentials, args);
}

Result<std::shared_ptr<grpc::Channel>> DialChannel(const std::string& address, Duration timeout,
                                                   std::int64_t max_call_recv_msg_size,
                                                   const KeepaliveTiming& keepalive) {
  auto made = NewChannel(address, max_call_recv_msg_size, keepalive);
  if (!made.ok()) return made;
  auto channel = std::move(made).value();
  const auto deadline = std::chrono::system_clock::now() + timeout;
  if (!channel->WaitForConnected(deadline)) return Fail(NotConnectedText(*channel, address, timeout));
  return channel;
}

std::string NotConnectedText(grpc::Channel& channel, const std::string& address, Duration timeout) {
  std::string text = fmt::format("dial {}: not connected within {}", address, FormatGoDuration(timeout));
  // gRPC keeps the reason to itself. A channel still connecting has had no
  // answer at all; one whose attempt failed is asked again over plain TCP,
  // which tells a refused connection from a TLS or protocol mismatch.
  if (channel.GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return text + " (time-out)";
  // The probe waits for its answer only on a caller's own thread. A worker of
  // an executor (a switch round, a heartbeat, a pull on the call pool) is
  // shared: it takes what the connect tells at once (a refusal from this host
  // shows at once) and leaves the rest unsaid.
  const bool on_worker = Executor::OnWorkerThread();
  const Duration wait = on_worker ? Duration::zero() : std::min<Duration>(timeout, kDialCauseProbeWait);
  auto probe = ProbeLocalAddress(address, wait);
  if (!probe.ok()) {
    if (on_worker && probe.error().message().ends_with(": timed out")) return text + " (connection attempt failed)";
    return text + ": " + probe.error().message();
  }
  return text + ": TCP connects but no gRPC session came up (TLS or protocol mismatch?)";
}

Result<LocalAddress> ProbeLocalAddress(const std::string& address, Duration timeout) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {} has no port", address));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("resolve {}: {}", address, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);

  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Fail(fmt::format("connect {}: {}", address, std::strerror(errno)));
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, TimeoutMillis(timeout));
    if (ready == 0) return Fail(fmt::format("connect {}: timed out", address));
    if (ready < 0) return Fail(fmt::format("connect {}: {}", address, std::strerror(errno)));
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Fail(fmt::format("connect {}: {}", address, std::strerror(error)));
  }
  return LocalEndOf(fd.get());
}

Result<std::shared_ptr<ChannelPool::Lease>> DialAndLearnClientAddress(const std::string& address, Duration timeout,
                                                                      std::int64_t max_call_recv_msg_size,
                                                                      const ChannelSecurity& security,
                                                                      ClientInfo& client_info, Duration idle_timeout) {
  log::Network()->Debugf("create connection with maxCallRecvSize {}", max_call_recv_msg_size);
  auto lease = ChannelPool::Process().Acquire(address, timeout, max_call_recv_msg_size, idle_timeout, security);
  if (!lease.ok()) return lease;
  if (!client_info.HasIP()) {
    // gRPC does not tell a channel's local end; a plain connection to the same
    // address shows what the server sees of this host.
    if (auto local = ProbeLocalAddress(address, timeout); local.ok()) {
      log::Network()->Infof("localAddress from connection is {}, IP is {}, hashValue is {}", local->Text, local->IP,
                            model::HashStrFnv1(local->IP));
      client_info.SetIP(local->IP);
      client_info.SetHashKey(local->Text);
    } else {
      log::Network()->Warnf("fail to learn the local address towards {}, error {}", address, local.error().message());
    }
  }
  return lease;
}

}  // namespace corvane::plugincommon
