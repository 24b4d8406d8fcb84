// An event gateway on loopback that misbehaves on request: it answers with a
// chosen status, hangs, dribbles its answer a byte at a time or hangs up.
// One thread, one poll(): the gateway adds no thread per connection, so a
// process's thread and descriptor counts show the client's alone.
//
//   TestGateway gateway;                       // listens on 127.0.0.1, a free port
//   gateway.Set(GatewayMode::kAnswer, 500);    // refuse every batch
//   gateway.Set(GatewayMode::kHang);           // read requests, never answer
//   gateway.AwaitDelivered(3);                 // events of batches answered 2xx
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// How the gateway treats a request once it has read it whole.
enum class GatewayMode {
  kAnswer,   // answers with the set status at once
  kHang,     // keeps the connection open and says nothing
  kDribble,  // answers 200 one byte per poll round (every 20 ms), far slower than any limit
  kHangUp,   // closes the connection without an answer
};

class TestGateway {
 public:
  TestGateway() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestGateway() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    ::close(listener_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(GatewayMode mode, int status = 200) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    status_ = status;
  }
  // File names of the events in every batch answered with 2xx, in arrival order.
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  bool AwaitDelivered(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return delivered_.size() >= count; });
  }
  // Requests read whole, whatever came of them.
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool AwaitRequests(int count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return requests_ >= count; });
  }
  int MaxOpen() {
    std::lock_guard lock(mu_);
    return max_open_;
  }
  // The longest a client kept a connection open.
  std::chrono::milliseconds LongestConnection() {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  struct Conn {
    std::string in;
    std::chrono::steady_clock::time_point opened;
    bool answered = false;  // what follows the request is ignored
    GatewayMode mode = GatewayMode::kAnswer;
    std::string out;  // what is still to be written (one byte per round when dribbling)
  };

  static std::size_t RequestEnd(const std::string& in) {
    const auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) return std::string::npos;
    std::size_t length = 0;
    const auto at = in.find("Content-Length: ");
    if (at != std::string::npos && at < head) length = std::stoul(in.substr(at + 16));
    return in.size() >= head + 4 + length ? head + 4 + length : std::string::npos;
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - conns_[fd].opened));
    ::close(fd);
    conns_.erase(fd);
  }

  void OnRequest(int fd, Conn& conn) {
    const std::string body = conn.in.substr(conn.in.find("\r\n\r\n") + 4);
    std::unique_lock lock(mu_);
    ++requests_;
    conn.mode = mode_;
    conn.answered = true;
    if (mode_ == GatewayMode::kAnswer) {
      conn.out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (status_ / 100 == 2) {
        const auto batch = nlohmann::json::parse(body);
        for (const auto& event : batch["Batch"]) {
          delivered_.push_back(event["config_file_name"].get<std::string>());
        }
      }
    } else if (mode_ == GatewayMode::kDribble) {
      conn.out = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
    }
    lock.unlock();
    changed_.notify_all();
    if (conn.mode == GatewayMode::kHangUp) Close(fd);
  }

  void Serve() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      fds.push_back({listener_, POLLIN, 0});
      for (const auto& [fd, conn] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) < 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        Conn& conn = conns_[fd];
        if (fds[i].revents != 0) {
          char buffer[8192];
          const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            Close(fd);  // the client gave up (or finished)
            continue;
          }
          if (n > 0 && !conn.answered) {
            conn.in.append(buffer, static_cast<std::size_t>(n));
            if (RequestEnd(conn.in) != std::string::npos) {
              OnRequest(fd, conn);
              if (conns_.count(fd) == 0) continue;
            }
          }
        }
        if (!conn.out.empty()) {
          const std::size_t chunk = conn.mode == GatewayMode::kDribble ? 1 : conn.out.size();
          const ssize_t n = ::send(fd, conn.out.data(), chunk, MSG_NOSIGNAL);
          if (n > 0) conn.out.erase(0, static_cast<std::size_t>(n));
          if (conn.out.empty() && conn.mode == GatewayMode::kAnswer) Close(fd);
        }
      }
      // Accepted after the ends of this round were seen: a client that hung up and dialled
      // again is not counted as two connections at once.
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          conns_[fd].opened = std::chrono::steady_clock::now();
          max_open_ = std::max(max_open_, static_cast<int>(conns_.size()));
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, Conn> conns_;  // the serving thread's; sizes read under mu_

  std::mutex mu_;
  std::condition_variable changed_;
  GatewayMode mode_ = GatewayMode::kAnswer;
  int status_ = 200;
  int requests_ = 0;
  int max_open_ = 0;
  std::chrono::milliseconds longest_{0};
  std::vector<std::string> delivered_;
};

}  // namespace corvane::testing
