/*
 * Walks the getifaddrs list for the first entry of the named interface that carries an IPv4 or
 * IPv6 address, and returns that address as text. The unique_ptr frees the list on every return
 * path.
 */
#include "sdk/model/net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::model {

Result<std::string> GetIP(std::string_view interface_name) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // Skips entries of other interfaces and entries with no address attached.
    if (it->ifa_name == nullptr || interface_name != it->ifa_name || it->ifa_addr == nullptr) continue;
    // INET6_ADDRSTRLEN fits the text of either address family.
    char text[INET6_ADDRSTRLEN] = {};
    // Link-layer entries of the interface come first in the list; they are no IP address.
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) != nullptr) return std::string(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* addr = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof(text)) != nullptr) return std::string(text);
    }
  }
  // Also reached when the interface exists but has only link-layer entries or no convertible
  // address.
  return Fail("net interfaces is empty");
}

}  // namespace corvane::model
