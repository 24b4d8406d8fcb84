// MetricsLoop: one thread that serves every metrics listener of the process
// and runs every publishing period of the pull reporters.
//
// A process may hold many client contexts (one per group in group mode), each
// with its own listener and period. They all share this loop: one poll() over
// every listening socket and connection, with the periods as its timers, so a
// hundred contexts cost one thread, not a hundred. The thread starts with the
// first listener or period and ends when the last one is removed.
//
// Each HTTP request is answered with the listener's rendering and the
// connection closed; a request that is too large or too slow is dropped.
//
//   auto bound = MetricsLoop::Shared().Listen("127.0.0.1", 0, [this] { return registry_.Render(); });
//   auto period = MetricsLoop::Shared().Every(std::chrono::seconds(30), [this] { Publish(); });
//   ...
//   MetricsLoop::Shared().Remove(bound->id);   // neither callback runs after Remove returns
//   MetricsLoop::Shared().Remove(*period);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::prometheus {

class MetricsLoop {
 public:
  using Render = std::function<std::string()>;
  using Tick = std::function<void()>;
  using Failure = std::function<void(const std::string& reason)>;

  struct Listener {
    std::uint64_t id = 0;
    std::string address;  // "ip:port" ("[ip]:port" for IPv6) as bound
    int port = 0;
  };

  // The process's loop. Never destroyed: contexts the process never destroys keep serving until it exits.
  static MetricsLoop& Shared();

  MetricsLoop();
  ~MetricsLoop();  // closes everything and joins the thread
  MetricsLoop(const MetricsLoop&) = delete;
  MetricsLoop& operator=(const MetricsLoop&) = delete;

  // Listens on TCP host:port (port 0: a free one; empty host: every address) and answers every
  // request with render(). Fails with the reason when the address cannot be bound or the
  // loop's thread cannot be started. When the
  // listening socket breaks later, on_failure gets the reason and the listener is closed.
  Result<Listener> Listen(const std::string& host, int port, Render render, Failure on_failure = nullptr);
  // Runs tick() every `period`, the first time one period from now. Like Listen, fails when
  // the loop's thread cannot be started.
  Result<std::uint64_t> Every(std::chrono::milliseconds period, Tick tick);
  // Closes a listener (and its open connections) or cancels a period. When it returns, the
  // callbacks of `id` are not running and never run again. Must not be called from a callback.
  void Remove(std::uint64_t id);

  // Threads the loop runs right now: 0 or 1.
  std::size_t ThreadCount() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct ListenerState {
    int fd = -1;
    Render render;
    Failure on_failure;
    std::chrono::steady_clock::time_point paused_until{};  // after running out of descriptors
  };
  struct Connection {
    int fd = -1;
    std::uint64_t listener = 0;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t written = 0;
    bool responding = false;
  };
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point next;
    Tick tick;
  };

  Status EnsureRunningLocked() REQUIRES(lifecycle_mu_) EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);
  void Wake() const;
  void AcceptLocked(std::uint64_t listener_id) REQUIRES(mu_);
  // False when the connection is finished and must be closed.
  bool ServeLocked(Connection& connection, short revents) REQUIRES(mu_);
  void CloseConnectionLocked(std::uint64_t id) REQUIRES(mu_);

  // Start and stop of the thread are serialised by lifecycle_mu_ (taken before mu_).
  Mutex lifecycle_mu_;
  std::thread thread_ GUARDED_BY(lifecycle_mu_);

  // Held by the loop whenever it is not waiting in poll(), so callbacks run under it.
  mutable Mutex mu_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, ListenerState> listeners_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Connection> connections_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Timer> timers_ GUARDED_BY(mu_);
  int wake_fd_ = -1;  // eventfd that interrupts poll()
};

}  // namespace corvane::prometheus
