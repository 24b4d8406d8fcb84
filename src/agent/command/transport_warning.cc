#include "agent/command/transport_warning.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>

#include "agent/logger/logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {
namespace {

Mutex g_mu;
std::string g_remote GUARDED_BY(g_mu);  // the first non-loopback plaintext address
std::atomic<bool> g_warned{false};

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    return address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // A bare IPv6 address has several colons and no port.
  if (address.find(':') != address.rfind(':')) return address;
  return address.substr(0, address.find(':'));
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  const std::string host = HostOf(address);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::vector<std::string> PlaintextRemoteAddresses(const std::vector<std::string>& config_addresses,
                                                  const std::vector<std::string>& discover_addresses, bool tls) {
  std::vector<std::string> out;
  if (tls) return out;
  for (const auto* list : {&config_addresses, &discover_addresses}) {
    for (const auto& address : *list) {
      if (IsLoopbackAddress(address)) continue;
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
  }
  return out;
}

void WarnAboutPlaintextAddresses(const std::vector<std::string>& config_addresses,
                                 const std::vector<std::string>& discover_addresses, bool tls) {
  for (const auto& address : PlaintextRemoteAddresses(config_addresses, discover_addresses, tls)) {
    logger::Warnf(
        "{} is reached without TLS: anyone on the network path can read the token and change releases; "
        "configure TLS (tls-ca-file), and set requireTls to refuse plaintext",
        address);
  }
}

void NoteCentreTransport(const std::vector<std::string>& config_addresses, bool tls) {
  MutexLock lock(g_mu);
  g_remote.clear();
  if (tls) return;
  for (const auto& address : config_addresses) {
    if (!IsLoopbackAddress(address)) {
      g_remote = address;
      return;
    }
  }
}

void WarnOnceIfPostCommandsUnprotected() {
  if (g_warned.load(std::memory_order_relaxed)) return;
  std::string remote;
  {
    MutexLock lock(g_mu);
    remote = g_remote;
  }
  if (remote.empty() || g_warned.exchange(true)) return;
  logger::Warnf(
      "running post commands received over plaintext from {}: anyone on the network path can change them; "
      "configure TLS (tls-ca-file) to protect them",
      remote);
}

}  // namespace corvane::agent::command
