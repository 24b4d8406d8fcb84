/*
 * Sends notifications to the service manager over the datagram socket named by NOTIFY_SOCKET and
 * reads the watchdog interval from the environment. Notify rebuilds the socket address from the
 * stored path on every call, opens a new close-on-exec datagram socket and sends the whole state
 * string as one datagram. An empty path makes the notifier inactive, and Notify then succeeds
 * without touching any socket.
 */
#include "agent/service/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/sys_error.h"
#include "common/unique_fd.h"

namespace corvane::agent::service {
namespace {

// Parses a whole unsigned decimal; null, empty, a sign, trailing text or overflow give nothing, so
// "30000000" gives 30000000 but "30s" gives none.
std::optional<unsigned long long> Number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::FromEnvironment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return ServiceNotifier(path != nullptr ? path : "");
}

Status ServiceNotifier::Notify(const std::string& state) const {
  if (!active()) return Ok();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Reading [0] relies on active() having excluded an empty path; the path must leave a byte spare
  // in sun_path and start with "/" or "@".
  if (socket_path_.size() >= sizeof(address.sun_path) || (socket_path_[0] != '/' && socket_path_[0] != '@')) {
    return Fail("NOTIFY_SOCKET " + socket_path_ + " is not a usable socket path");
  }
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  // The "@" becomes a leading NUL byte, which selects the Linux abstract namespace.
  if (socket_path_[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  // The length covers only the path bytes, with no trailing NUL, so an abstract name is matched
  // over exactly these bytes.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysError("socket", socket_path_, errno));
  const ssize_t sent =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return Fail(SysError("sendto", socket_path_, errno));
  return Ok();
}

std::optional<std::chrono::microseconds> ServiceNotifier::WatchdogInterval() {
  const auto usec = Number(std::getenv("WATCHDOG_USEC"));
  // A missing, unparsable or zero WATCHDOG_USEC means no watchdog.
  if (!usec || *usec == 0) return std::nullopt;
  // An absent WATCHDOG_PID counts as ours; one that fails to parse or names another process
  // disables the interval.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    const auto owner = Number(pid);
    if (!owner || *owner != static_cast<unsigned long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace corvane::agent::service
