/*
 * Picks out the addresses reached without TLS on another host and warns about them.
 * PlaintextRemoteAddresses filters and de-duplicates the config and discover lists for the one-off
 * start-up warnings. TransportWarning keeps, under its mutex, the first such config address for
 * the post-command warning. Note must run before WarnOnceIfPostCommandsUnprotected, which stays
 * silent until a remote address is noted.
 */
#include "agent/command/transport_warning.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "agent/logger/logger.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::agent::command {
namespace {

// Reduces an address to its host: "[::1]:80" gives "::1", "host:443" gives "host". An opening
// bracket with no closing one keeps everything after it.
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
      // Config addresses are scanned first, so a duplicate keeps its first position.
      if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
  }
  return out;
}

void WarnAboutPlaintextAddresses(logger::Logger& log, const std::vector<std::string>& config_addresses,
                                 const std::vector<std::string>& discover_addresses, bool tls) {
  for (const auto& address : PlaintextRemoteAddresses(config_addresses, discover_addresses, tls)) {
    log.Warnf(
        "{} is reached without TLS: anyone on the network path can read the token and change releases; "
        "configure TLS (tls-ca-file), and set requireTls to refuse plaintext",
        address);
  }
}

void TransportWarning::Note(const std::vector<std::string>& config_addresses, bool tls) {
  std::string remote;
  if (!tls) {
    for (const auto& address : config_addresses) {
      if (!IsLoopbackAddress(address)) {
        remote = address;
        break;
      }
    }
  }
  MutexLock lock(mu_);
  // Re-arms the warning only when the address changes, including a change to empty; noting the
  // same address again keeps it warned.
  if (remote != remote_) warned_ = false;
  remote_ = std::move(remote);
}

void TransportWarning::WarnOnceIfPostCommandsUnprotected(logger::Logger& log) {
  std::string remote;
  {
    MutexLock lock(mu_);
    // The flag is set under the lock so that concurrent callers warn just once; the logging
    // happens after the lock is released.
    if (warned_ || remote_.empty()) return;
    warned_ = true;
    remote = remote_;
  }
  log.Warnf(
      "running post commands received over plaintext from {}: anyone on the network path can change them; "
      "configure TLS (tls-ca-file) to protect them",
      remote);
}

}  // namespace corvane::agent::command
