/*
 * Runs one poll() thread that accepts HTTP scrapes on any number of listening sockets and fires
 * periodic callbacks. Listen and Every add their state under mu_ and, under lifecycle_mu_, start
 * the thread if it is not running. Remove deletes state and, once nothing is left, stops the
 * thread and joins it. The thread holds mu_ except while blocked in poll(), so render, tick and
 * on_failure run under mu_, and Remove, which takes mu_, waits for a running callback to finish. A
 * write to the eventfd makes poll() return so the loop rebuilds its descriptor set after a change.
 */
#include "sdk/plugins/statreporter/prometheus/metrics_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "sdk/plugins/statreporter/prometheus/scrape_request.h"

namespace corvane::prometheus {
namespace {

// A connection that has not sent its request and read the answer by then is dropped.
constexpr std::chrono::seconds kConnectionDeadline{10};
// Connections open at once over all listeners; more are closed on accept.
constexpr std::size_t kMaxConnections = 512;
// Pause of a listener after accept ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Stores the port through `port` and returns the printable address; any family other than IPv6 is
// read as IPv4.
std::string AddressText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    *port = ntohs(in6.sin6_port);
    return fmt::format("[{}]:{}", text, *port);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in4.sin_addr, text, sizeof(text));
  *port = ntohs(in4.sin_port);
  return fmt::format("{}:{}", text, *port);
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host marks an IPv6 literal, which needs brackets: "::1" with port 9090 gives
  // "[::1]:9090".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

MetricsLoop& MetricsLoop::Shared() {
  static auto* loop = new MetricsLoop();  // never destroyed, see the header
  return *loop;
}

// If eventfd fails, wake_fd_ stays -1 and the destructor skips closing it.
MetricsLoop::MetricsLoop() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MetricsLoop::~MetricsLoop() {
  {
    MutexLock lifecycle(lifecycle_mu_);
    {
      MutexLock lock(mu_);
      // Set under mu_, which the loop does not hold while in poll(); after Wake the loop relocks,
      // sees stop_ and leaves Run.
      stop_ = true;
      for (auto& [id, listener] : listeners_) close(listener.fd);
      for (auto& [id, connection] : connections_) close(connection.fd);
      listeners_.clear();
      connections_.clear();
      timers_.clear();
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MetricsLoop::Wake() const {
  // An eventfd takes an 8-byte counter; adding 1 makes it readable so poll() returns. The result
  // of the write is ignored.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof(one));
}

Result<MetricsLoop::Listener> MetricsLoop::Listen(const std::string& host, int port, Render render,
                                                  Failure on_failure) {
  const std::string wanted = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields wildcard addresses; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", wanted, host, gai_strerror(rc)));
  }
  std::string failure;
  int fd = -1;
  // Tries each resolved address until one binds and listens, keeping only the last failure for the
  // message.
  for (addrinfo* candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
    fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) {
      failure = fmt::format("listen tcp {}: socket: {}", wanted, std::strerror(errno));
      continue;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restarted process bind a port still in TIME_WAIT; a failure here is
    // ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      failure = fmt::format("listen tcp {}: bind: {}", wanted, std::strerror(errno));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return Fail(failure.empty() ? fmt::format("listen tcp {}: no address", wanted) : failure);

  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // Reads back the bound address, which is how a request for port 0 learns the port the kernel
  // chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  Listener listener;
  listener.address = AddressText(bound, &listener.port);

  // lifecycle_mu_ is taken before mu_, the same order Remove and the destructor use.
  MutexLock lifecycle(lifecycle_mu_);
  {
    MutexLock lock(mu_);
    listener.id = next_id_++;
    listeners_.emplace(listener.id, ListenerState{fd, std::move(render), std::move(on_failure)});
  }
  // If the thread cannot start, the listener is taken out again and its socket closed, so a failed
  // Listen leaves nothing behind.
  if (auto st = EnsureRunningLocked(); !st.ok()) {
    MutexLock lock(mu_);
    listeners_.erase(listener.id);
    close(fd);
    return Fail(fmt::format("listen tcp {}: {}", wanted, st.error().message()));
  }
  // A running loop is already blocked in poll(); waking it makes the next pass include the new
  // socket.
  Wake();
  return listener;
}

Result<std::uint64_t> MetricsLoop::Every(std::chrono::milliseconds period, Tick tick) {
  MutexLock lifecycle(lifecycle_mu_);
  std::uint64_t id = 0;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    // The first run is due one period from now; Run turns the earliest `next` into its poll()
    // timeout.
    timers_.emplace(id, Timer{period, Clock::now() + period, std::move(tick)});
  }
  if (auto st = EnsureRunningLocked(); !st.ok()) {
    MutexLock lock(mu_);
    timers_.erase(id);
    return Fail(st.error());
  }
  Wake();
  return id;
}

void MetricsLoop::Remove(std::uint64_t id) {
  MutexLock lifecycle(lifecycle_mu_);
  bool idle = false;
  {
    MutexLock lock(mu_);  // the loop holds it while any callback runs
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      close(it->second.fd);
      listeners_.erase(it);
      std::vector<std::uint64_t> orphans;
      for (const auto& [connection_id, connection] : connections_) {
        if (connection.listener == id) orphans.push_back(connection_id);
      }
      // Connections of the removed listener are closed too, since answering them would call its
      // render.
      for (auto connection_id : orphans) CloseConnectionLocked(connection_id);
    }
    timers_.erase(id);
    // When nothing remains, the thread is told to stop and is joined only after mu_ is released,
    // because the loop needs mu_ to notice stop_.
    idle = listeners_.empty() && timers_.empty() && connections_.empty();
    if (idle) stop_ = true;
  }
  Wake();
  if (idle && thread_.joinable()) {
    thread_.join();
    MutexLock lock(mu_);
    // Reset after the join so the loop counts as running again for ThreadCount once a later Listen
    // or Every starts a new thread.
    stop_ = false;
  }
}

std::size_t MetricsLoop::ThreadCount() const {
  MutexLock lock(mu_);
  // A set stop_ means the thread is stopping or stopped, so it counts as 0 even with state still
  // present.
  return stop_ ? 0 : (listeners_.empty() && timers_.empty() && connections_.empty() ? 0 : 1);
}

Status MetricsLoop::EnsureRunningLocked() {
  // A joinable thread_ means a loop already runs; Remove joins it before returning, so this never
  // starts a second one.
  if (thread_.joinable()) return Ok();
  {
    MutexLock lock(mu_);
    // Cleared before the start so the new Run does not exit at once after an earlier stop.
    stop_ = false;
  }
  auto thread = TryStartThread([this] { Run(); });
  if (!thread.ok()) return Fail(thread.error());
  thread_ = std::move(*thread);
  return Ok();
}

void MetricsLoop::CloseConnectionLocked(std::uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  close(it->second.fd);
  connections_.erase(it);
}

void MetricsLoop::AcceptLocked(std::uint64_t listener_id) {
  const auto listener = listeners_.find(listener_id);
  if (listener == listeners_.end()) return;
  while (true) {
    // Drains every pending connection in one pass; the listening socket is non-blocking, so the
    // loop ends on EAGAIN.
    const int fd = accept4(listener->second.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Running out of descriptors or memory passes; anything else means the socket itself broke.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) {
        return;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The pending connection stays queued; try again shortly instead of spinning on it.
        listener->second.paused_until = Clock::now() + kAcceptPause;
        return;
      }
      if (listener->second.on_failure) listener->second.on_failure(std::strerror(err));
      // Any other error tells on_failure, then closes and forgets the listener; its open
      // connections end later in ServeLocked or at their deadline.
      close(listener->second.fd);
      listeners_.erase(listener);
      return;
    }
    // Over the cap, the connection is accepted and closed at once, so it leaves the backlog
    // instead of waking poll() again.
    if (connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    Connection connection;
    connection.fd = fd;
    connection.listener = listener_id;
    // One deadline covers the whole exchange, reading the request and writing the answer.
    connection.deadline = Clock::now() + kConnectionDeadline;
    connections_.emplace(next_id_++, std::move(connection));
  }
}

bool MetricsLoop::ServeLocked(Connection& connection, short revents) {
  // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and ends the
  // connection.
  if (!connection.responding && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buffer[4096];
    const ssize_t n = read(connection.fd, buffer, sizeof(buffer));
    if (n == 0) return false;
    // A would-block or interrupted read keeps the connection; any other error closes it.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    connection.in.append(buffer, static_cast<std::size_t>(n));
    // An incomplete request keeps waiting for more bytes; any other result that is not complete
    // drops the connection without an answer.
    if (const ScrapeRequest read = ReadScrapeRequest(connection.in); read != ScrapeRequest::kComplete) {
      return read == ScrapeRequest::kIncomplete;
    }
    const auto listener = listeners_.find(connection.listener);
    if (listener == listeners_.end()) return false;
    // The listener's render runs here under mu_; if the listener is already gone, there is no
    // answer.
    connection.out = ScrapeAnswer(connection.in, listener->second.render());
    connection.responding = true;
  }
  if (connection.responding) {
    // Sends as much as the socket takes; the rest waits for POLLOUT on a later pass, with
    // `written` as the offset. MSG_NOSIGNAL avoids SIGPIPE from a closed peer.
    while (connection.written < connection.out.size()) {
      const ssize_t n = send(connection.fd, connection.out.data() + connection.written,
                             connection.out.size() - connection.written, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      connection.written += static_cast<std::size_t>(n);
    }
    // Fully written; returning false makes the caller close the connection.
    return false;  // answered
  }
  return true;
}

void MetricsLoop::Run() {
  enum class Kind { Wake, Listening, Open };
  std::vector<pollfd> fds;
  std::vector<std::pair<Kind, std::uint64_t>> owners;
  MutexLock lock(mu_);
  while (!stop_) {
    fds.clear();
    owners.clear();
    // The eventfd is always entry 0, so a change made by another thread interrupts the wait.
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    owners.emplace_back(Kind::Wake, 0);
    auto wake_at = Clock::time_point::max();
    const auto before = Clock::now();
    for (const auto& [id, listener] : listeners_) {
      // A paused listener is left out of the set, and the end of its pause counts as a time to
      // wake.
      if (listener.paused_until > before) {
        wake_at = std::min(wake_at, listener.paused_until);
        continue;
      }
      fds.push_back(pollfd{listener.fd, POLLIN, 0});
      owners.emplace_back(Kind::Listening, id);
    }
    for (const auto& [id, connection] : connections_) {
      // A connection waits for input until it is answering, then for room to write.
      fds.push_back(pollfd{connection.fd, static_cast<short>(connection.responding ? POLLOUT : POLLIN), 0});
      owners.emplace_back(Kind::Open, id);
      wake_at = std::min(wake_at, connection.deadline);
    }
    for (const auto& [id, timer] : timers_) wake_at = std::min(wake_at, timer.next);
    int timeout_ms = -1;
    if (wake_at != Clock::time_point::max()) {
      // Rounded up so poll() does not wake early and spin, then clamped to 0..60 s: a deadline 2.3
      // ms away gives 3.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - before);
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    }

    lock.Unlock();
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    lock.Lock();
    // The destructor or Remove may have set stop_ while poll() ran.
    if (stop_) break;

    if (ready > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto [kind, id] = owners[i];
        if (kind == Kind::Wake) {
          std::uint64_t count = 0;
          // Reading resets the eventfd counter so the next poll() blocks again.
          [[maybe_unused]] const auto n = read(wake_fd_, &count, sizeof(count));
        } else if (kind == Kind::Listening) {
          // The id may have been removed (and its fd number reused) while poll() ran.
          if (auto it = listeners_.find(id); it != listeners_.end() && it->second.fd == fds[i].fd) AcceptLocked(id);
        } else if (auto it = connections_.find(id); it != connections_.end() && it->second.fd == fds[i].fd) {
          if (!ServeLocked(it->second, fds[i].revents)) CloseConnectionLocked(id);
        }
      }
    }

    const auto now = Clock::now();
    std::vector<std::uint64_t> expired;
    for (const auto& [id, connection] : connections_) {
      // Expired ids are collected first because closing erases from connections_, which would
      // break this iteration.
      if (connection.deadline <= now) expired.push_back(id);
    }
    for (auto id : expired) CloseConnectionLocked(id);
    for (auto& [id, timer] : timers_) {
      if (timer.next > now) continue;
      // Stepping from the scheduled time keeps ticks on their grid: with a 30 s period due at 30 s
      // and run at 30.2 s, the next is due at 60 s.
      timer.next += timer.period;
      if (timer.next <= now) timer.next = now + timer.period;  // a late tick does not bring on a burst
      // tick runs under mu_, so a Remove of this timer waits until it returns.
      timer.tick();
    }
  }
}

}  // namespace corvane::prometheus
