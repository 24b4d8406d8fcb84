// HttpPostLoop: one thread that carries every event POST of the process.
//
// A POST is a non-blocking socket driven by one poll() together with every
// other POST in flight, from connect to the last byte of the answer, under one
// deadline. A gateway that hangs, refuses or answers a byte a second costs one
// descriptor until the deadline and no thread: however many reporters the
// process holds, the loop is one thread, started with a POST and ended once
// none is left in flight, so a process that reports nothing holds no thread.
//
// Every started POST ends exactly once in its `done` callback, which runs on
// the loop's thread and must not block (post the result to a strand).
//
//   auto started = HttpPostLoop::Shared().Post(
//       {.host = "127.0.0.1", .port = 9091, .path = "/events", .body = json},
//       std::chrono::steady_clock::now() + 3s,
//       [](HttpPostLoop::Answer answer) { strand.Post([=] { OnSent(answer); }); });
//   if (!started.ok()) ...;   // no thread for the loop: nothing was sent, `done` never runs
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_start.h"
#include "common/unique_fd.h"
#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"

namespace corvane::pushgateway {

class HttpPostLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string host;  // a numeric address, or a name the system resolver knows
    int port = 0;
    std::string path;  // "/..."
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  struct Answer {
    // Empty when an HTTP answer came back; otherwise why none did (the status is then 0).
    std::string error;
    int status = 0;
    std::string body;  // at most the first kMaxKeptBody bytes
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
  };
  using Done = std::function<void(Answer)>;

  static constexpr std::size_t kMaxKeptBody = 4096;
  static constexpr std::size_t kMaxHead = 64 * 1024;

  // The process's loop; never destroyed, so a POST in flight at exit needs no owner.
  static HttpPostLoop& Shared();

  // `start_thread` starts the loop's thread; empty: a real one.
  explicit HttpPostLoop(ThreadStarter start_thread = {});
  // Ends every POST in flight (their `done` runs with an error) and joins the thread.
  ~HttpPostLoop();
  HttpPostLoop(const HttpPostLoop&) = delete;
  HttpPostLoop& operator=(const HttpPostLoop&) = delete;

  // Starts the POST. Fails, without calling `done`, only when the loop's thread cannot be
  // started; every other failure (resolving, connecting, the deadline) comes through `done`.
  Status Post(Request request, Clock::time_point deadline, Done done);

  // POSTs in flight now, and the loop's threads (0 or 1; 0 again once none is in flight).
  std::size_t InFlight() const;
  std::size_t ThreadCount() const;

 private:
  struct Exchange;

  void Loop();
  void Wake();
  // Advances one exchange after poll() said its socket is ready; true when it has ended.
  static bool Advance(Exchange& exchange, short revents);
  static void Finish(Exchange& exchange, std::string error);

  const ThreadStarter start_thread_;
  UniqueFd wake_fd_;  // an eventfd: new work and the stop both wake poll()
  mutable Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::vector<std::unique_ptr<Exchange>> incoming_ GUARDED_BY(mu_);
  std::size_t in_flight_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;  // the loop runs on thread_ (false once it has let go of mu_ for good)
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace corvane::pushgateway
