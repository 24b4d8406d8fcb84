/*
 * Sends HTTP/1.1 POST requests over plain TCP from one background thread that serves all exchanges
 * with poll. Post resolves the host and starts a nonblocking connect on the caller's thread,
 * builds the full request text, queues the exchange under mu_ and wakes the loop through an
 * eventfd. Loop takes queued exchanges into its own list, ends those past their deadline or
 * stopped, calls each done, and hands ready sockets to Advance, which steps through connect, write
 * and read. The thread exits when nothing is left and the next Post starts a new one; the
 * destructor stops and joins it.
 */
#include "sdk/plugins/events/pushgateway/http_post_loop.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace corvane::pushgateway {
namespace {

// Lowercases byte by byte in the C locale's sense; used for header names and values.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips spaces and tabs at both ends, plus a trailing CR.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Holds one POST's state. It is owned by incoming_ until the loop takes it, and after that only
// the loop thread touches it.
struct HttpPostLoop::Exchange {
  enum class Step { kConnecting, kWriting, kReading, kEnded };

  // One deadline covers the whole exchange, from connect to the last byte.
  Clock::time_point deadline;
  Done done;
  UniqueFd fd;
  Step step = Step::kConnecting;
  std::string out;  // the whole request as it goes on the wire
  std::size_t written = 0;
  // Collects bytes until the blank line ends the head; afterwards it holds only the head text, and
  // it is then cleared.
  std::string head;
  bool head_done = false;
  bool chunked = false;
  long long content_length = -1;  // -1: the answer ends with the connection (or its last chunk)
  // Counts every body byte received, including those not kept in answer.body.
  long long body_read = 0;
  std::string tail;  // the last bytes of a chunked body, to see its end
  Answer answer;
};

// The instance is created on first use and never deleted, so the shared loop's destructor never
// runs.
HttpPostLoop& HttpPostLoop::Shared() {
  static auto* loop = new HttpPostLoop();
  return *loop;
}

HttpPostLoop::HttpPostLoop(ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// stopping_ is set under the lock before the wake, so the loop sees it on its next pass; the
// thread is moved out so the join happens without holding mu_.
HttpPostLoop::~HttpPostLoop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  Wake();
  if (thread.joinable()) thread.join();
}

// Post itself fails only when stopping, on an eventfd failure or when the thread cannot start.
// Lookup and connect failures become an already ended exchange whose done receives the error on
// the loop thread.
Status HttpPostLoop::Post(Request request, Clock::time_point deadline, Done done) {
  auto exchange = std::make_unique<Exchange>();
  exchange->deadline = deadline;
  exchange->done = std::move(done);

  // Numeric addresses never wait; a name goes to the system resolver here, once per POST.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(request.port);
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // The first try accepts only a numeric host and never blocks; EAI_NONAME means a name, and the
  // second call may wait on the resolver.
  int rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0 || found == nullptr) {
    exchange->answer.error = fmt::format("dial tcp: lookup {}: {}", request.host, ::gai_strerror(rc));
    exchange->step = Exchange::Step::kEnded;
  } else {
    // Only the first address returned is tried.
    exchange->fd.Reset(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!exchange->fd.valid()) {
      exchange->answer.error = fmt::format("dial tcp: socket: {}", std::strerror(errno));
      exchange->step = Exchange::Step::kEnded;
    } else if (::connect(exchange->fd.get(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
      exchange->answer.error = fmt::format("dial tcp {}:{}: connect: {}", request.host, port, std::strerror(errno));
      exchange->step = Exchange::Step::kEnded;
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);

  std::string& out = exchange->out;
  // Content-Length comes from the body size and caller headers follow it; Connection: close lets
  // an answer without a length end at EOF.
  out = fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Length: {}\r\n", request.path, request.host,
                    request.port, request.body.size());
  for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "Connection: close\r\n\r\n";
  out += request.body;

  MutexLock lock(mu_);
  // When stopping, the exchange is dropped and its done is never called.
  if (stopping_) return Fail(Error("the event sender is stopping"));
  if (!running_) {
    // An eventfd failure matters only when a thread has to start.
    if (!wake_fd_.valid()) return Fail(Error(std::string("eventfd: ") + std::strerror(errno)));
    // The last loop ended by itself and wants nothing more of mu_.
    if (thread_.joinable()) thread_.join();
    auto thread = TryStartThread(start_thread_, [this] { Loop(); });
    if (!thread.ok()) return Fail(thread.error());
    thread_ = std::move(*thread);
    running_ = true;
  }
  incoming_.push_back(std::move(exchange));
  // in_flight_ counts an exchange from queueing until its done has returned.
  ++in_flight_;
  // The lock is released before Wake, so the loop is not woken into a held mutex.
  lock.Unlock();
  Wake();
  return Ok();
}

std::size_t HttpPostLoop::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

std::size_t HttpPostLoop::ThreadCount() const {
  MutexLock lock(mu_);
  return running_ ? 1 : 0;
}

void HttpPostLoop::Wake() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop; nothing is lost when the write fails.
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
}

// An error clears status and body, so done sees status 0 on any failure; the socket is closed
// either way.
void HttpPostLoop::Finish(Exchange& exchange, std::string error) {
  exchange.step = Exchange::Step::kEnded;
  exchange.answer.error = std::move(error);
  if (!exchange.answer.error.empty()) {
    exchange.answer.status = 0;
    exchange.answer.body.clear();
  }
  exchange.fd.Reset();
}

bool HttpPostLoop::Advance(Exchange& exchange, short revents) {
  using Step = Exchange::Step;
  // SO_ERROR is checked before POLLOUT because a failed connect may report only POLLERR or
  // POLLHUP.
  if (exchange.step == Step::kConnecting) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(exchange.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      Finish(exchange, fmt::format("dial tcp: connect: {}", std::strerror(err)));
      return true;
    }
    if ((revents & POLLOUT) == 0) return false;
    exchange.step = Step::kWriting;
  }
  if (exchange.step == Step::kWriting) {
    // Sends until EAGAIN; a partial send resumes from written on the next POLLOUT.
    while (exchange.written < exchange.out.size()) {
      const ssize_t n = ::send(exchange.fd.get(), exchange.out.data() + exchange.written,
                               exchange.out.size() - exchange.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == EINTR) continue;
        Finish(exchange, fmt::format("write: {}", std::strerror(errno)));
        return true;
      }
      exchange.written += static_cast<std::size_t>(n);
    }
    // The request text is released once fully sent.
    exchange.out.clear();
    exchange.out.shrink_to_fit();
    exchange.step = Step::kReading;
    // Writing is done; the next poll waits for POLLIN.
    return false;
  }
  if (exchange.step != Step::kReading) return true;

  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(exchange.fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      Finish(exchange, fmt::format("read: {}", std::strerror(errno)));
      return true;
    }
    // At EOF: before the head it is an error, short of a Content-Length it is an error, otherwise
    // (no length, or chunked) EOF ends the answer.
    if (n == 0) {
      if (!exchange.head_done) {
        Finish(exchange, "read: connection closed before an answer");
      } else if (exchange.content_length >= 0 && exchange.body_read < exchange.content_length) {
        Finish(exchange, "read: unexpected EOF");
      } else {
        Finish(exchange, "");
      }
      return true;
    }
    std::string_view data(buffer, static_cast<std::size_t>(n));
    if (!exchange.head_done) {
      exchange.head.append(data);
      const auto end = exchange.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        // While waiting for the blank line, the head may not grow past kMaxHead.
        if (exchange.head.size() > kMaxHead) {
          Finish(exchange, "read: answer head too large");
          return true;
        }
        continue;
      }
      exchange.head_done = true;
      // Bytes after the blank line are the first body bytes.
      const std::string rest = exchange.head.substr(end + 4);
      exchange.head.resize(end);
      // "HTTP/1.1 200 OK"
      std::string_view head(exchange.head);
      const auto space = head.find(' ');
      int status = 0;
      // For "HTTP/1.1 200 OK" the space is at index 8 and from_chars reads 200, stopping at the
      // next space.
      if (head.rfind("HTTP/", 0) != 0 || space == std::string_view::npos ||
          std::from_chars(head.data() + space + 1, head.data() + head.size(), status).ec != std::errc() ||
          status < 100 || status > 999) {
        Finish(exchange, "read: malformed HTTP answer");
        return true;
      }
      exchange.answer.status = status;
      // Header lines start after the first CRLF; each is split at its first colon, and lines
      // without one are ignored.
      std::size_t pos = head.find("\r\n");
      while (pos != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string_view line =
            head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          const std::string name = Lower(Trim(line.substr(0, colon)));
          const std::string_view value = Trim(line.substr(colon + 1));
          if (name == "content-length") {
            long long length = -1;
            // An invalid or negative length is ignored, leaving -1.
            if (std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc() && length >= 0) {
              exchange.content_length = length;
            }
          } else if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
            exchange.chunked = true;
          }
        }
        pos = next;
      }
      // Chunked overrides Content-Length, and 204 and 304 never have a body.
      if (exchange.chunked) exchange.content_length = -1;
      if (status == 204 || status == 304) exchange.content_length = 0;
      exchange.head.clear();
      exchange.head.shrink_to_fit();
      data = rest;
      if (data.empty() && exchange.content_length == 0) {
        Finish(exchange, "");
        return true;
      }
      // The body is kept up to kMaxKeptBody; anything beyond is counted but dropped.
      const std::size_t keep = std::min(data.size(), kMaxKeptBody - exchange.answer.body.size());
      exchange.answer.body.append(data.substr(0, keep));
      exchange.body_read += static_cast<long long>(data.size());
      // The last five bytes are kept so the chunked terminator "0\r\n\r\n" is seen even when it
      // spans reads.
      exchange.tail = std::string(data.substr(data.size() > 5 ? data.size() - 5 : 0));
    } else {
      // The min keeps the subtraction from wrapping when the body is already full.
      const std::size_t room = kMaxKeptBody - std::min(kMaxKeptBody, exchange.answer.body.size());
      exchange.answer.body.append(data.substr(0, std::min(room, data.size())));
      exchange.body_read += static_cast<long long>(data.size());
      exchange.tail += std::string(data);
      if (exchange.tail.size() > 5) exchange.tail.erase(0, exchange.tail.size() - 5);
    }
    // With Content-Length 10 and reads of 6 and 4 bytes, body_read reaches 10 and the answer ends.
    if ((exchange.content_length >= 0 && exchange.body_read >= exchange.content_length) ||
        (exchange.chunked && exchange.tail == "0\r\n\r\n")) {
      Finish(exchange, "");
      return true;
    }
  }
}

void HttpPostLoop::Loop() {
  std::vector<std::unique_ptr<Exchange>> active;
  std::vector<pollfd> fds;
  for (;;) {
    bool stopping = false;
    {
      MutexLock lock(mu_);
      stopping = stopping_;
      // Queued exchanges are taken under the lock; ones that ended in Post are delivered on this
      // same pass.
      for (auto& exchange : incoming_) active.push_back(std::move(exchange));
      incoming_.clear();
    }
    std::vector<std::unique_ptr<Exchange>> ended;
    const auto now = Clock::now();
    for (auto& exchange : active) {
      if (exchange->step == Exchange::Step::kEnded) continue;
      if (stopping) {
        Finish(*exchange, "the event sender is stopping");
      } else if (now >= exchange->deadline) {
        // One limit from connect to the last byte: a peer that dribbles ends here too.
        Finish(*exchange, "deadline exceeded (Client.Timeout exceeded while awaiting the answer)");
      }
    }
    // stable_partition keeps the live exchanges in order and puts the ended ones after them.
    auto split = std::stable_partition(active.begin(), active.end(),
                                       [](const auto& e) { return e->step != Exchange::Step::kEnded; });
    for (auto it = split; it != active.end(); ++it) ended.push_back(std::move(*it));
    active.erase(split, active.end());
    for (auto& exchange : ended) {
      // done runs without mu_ held, so it may call Post; in_flight_ drops only after it returns.
      exchange->done(std::move(exchange->answer));
      MutexLock lock(mu_);
      --in_flight_;
    }
    // On stop, every pending exchange has already been finished and reported above.
    if (stopping) return;
    if (active.empty()) {
      // Nothing in flight: the thread ends, and the next POST starts another.
      MutexLock lock(mu_);
      // incoming_ is checked under the lock Post uses to read running_, so a racing Post either is
      // picked up by continue or finds running_ false and starts a thread.
      if (incoming_.empty()) {
        running_ = false;
        return;
      }
      continue;
    }

    fds.clear();
    // Slot 0 is the eventfd, and slot i belongs to active[i - 1].
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    int timeout_ms = -1;
    for (const auto& exchange : active) {
      const short events = exchange->step == Exchange::Step::kReading ? POLLIN : POLLOUT;
      fds.push_back({exchange->fd.get(), events, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(exchange->deadline - now).count();
      // The timeout is the nearest deadline, clamped between 0 and 60 s; with 250 ms and 3 s left
      // it is 250.
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot happen with valid descriptors; pause rather than spin.
      ::poll(nullptr, 0, 10);
      continue;
    }
    // The counter is drained so the next poll blocks again.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof(count));
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Advance's result is ignored; ended exchanges are collected on the next pass.
      if (fds[i].revents != 0) (void)Advance(*active[i - 1], fds[i].revents);
    }
  }
}

}  // namespace corvane::pushgateway
