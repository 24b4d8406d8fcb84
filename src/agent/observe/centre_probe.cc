/*
 * Checks whether the centre can be reached by TCP without blocking a worker. Tick runs over and
 * over on the task group: one run starts a non-blocking connect, and later runs poll it with a
 * zero timeout until it connects, fails or passes connect_timeout. Each outcome goes to Verdict,
 * which updates up_ and down_since_ under mu_ so Up and DownFor can read them from other threads.
 * Addresses are tried in turn, moving on only after a failure.
 */
#include "agent/observe/centre_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent/model/host_port.h"

namespace corvane::agent::observe {
namespace {

// A non-blocking connect to `address` under way (or done), or -1 when it could not even start.
int StartConnect(const std::string& address) {
  const auto host_port = model::HostPort::Parse(address);
  // An address without a port cannot be probed and counts as a failure.
  if (!host_port || !host_port->Port) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is given as a number, so no service lookup is made; only the first address found is
  // tried.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(*host_port->Port);
  if (getaddrinfo(host_port->Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // EINPROGRESS is the usual answer of a non-blocking connect; any other error closes the socket
  // at once.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

// True once connected, false once refused; nothing while under way.
std::optional<bool> Connected(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  // Zero timeout: a socket not yet writable, or a poll error, reads as still under way.
  if (poll(&p, 1, 0) <= 0) return std::nullopt;
  int error = 0;
  socklen_t length = sizeof(error);
  // Once the socket is writable, SO_ERROR holds the connect's outcome.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

}  // namespace

CentreProbe::CentreProbe(std::vector<std::string> addresses, CentreProbeOptions options)
    : addresses_(std::move(addresses)), options_(options) {}

CentreProbe::~CentreProbe() { Stop(); }

void CentreProbe::Start() {
  {
    MutexLock lock(mu_);
    // Starting the clock here makes DownFor count from Start while no verdict has come.
    down_since_ = std::chrono::steady_clock::now();
  }
  // With no addresses Tick never runs, so Up stays unknown and DownFor keeps growing from Start.
  if (addresses_.empty()) return;
  (void)tasks_.Repeat(std::chrono::milliseconds(0), [this] { return Tick(); });
}

void CentreProbe::Stop() {
  tasks_.Close();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

std::optional<TaskGroup::Duration> CentreProbe::Tick() {
  const auto now = std::chrono::steady_clock::now();
  if (fd_ < 0) {
    attempt_started_ = now;
    fd_ = StartConnect(addresses_[next_]);
    if (fd_ < 0) {
      // A connect that could not even start fails at once; the next address is tried after a full
      // period.
      next_ = (next_ + 1) % addresses_.size();
      Verdict(false);
      return options_.period;
    }
  }
  std::optional<bool> connected = Connected(fd_);
  // Still under way and within the timeout: look again after check_every.
  if (!connected && now - attempt_started_ < options_.connect_timeout) return options_.check_every;
  close(fd_);
  fd_ = -1;
  // A connect that timed out, still with no outcome, counts as down.
  const bool up = connected.value_or(false);
  // A failed address gives way to the next one; a good one is kept.
  if (!up) next_ = (next_ + 1) % addresses_.size();
  Verdict(up);
  return options_.period;
}

void CentreProbe::Verdict(bool up) {
  MutexLock lock(mu_);
  if (up) {
    down_since_.reset();
  } else if (!down_since_) {
    down_since_ = std::chrono::steady_clock::now();
  }
  up_ = up;
}

std::optional<bool> CentreProbe::Up() const {
  MutexLock lock(mu_);
  return up_;
}

std::chrono::steady_clock::duration CentreProbe::DownFor() const {
  MutexLock lock(mu_);
  if (!down_since_) return {};
  return std::chrono::steady_clock::now() - *down_since_;
}

}  // namespace corvane::agent::observe
