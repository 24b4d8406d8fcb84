// PullCalls: one file flow's pulls on their way to the centre, a bounded
// number at once, none of them holding a thread while the centre answers.
//
// A start of thousands of files asks for thousands of pulls at once. Each is
// sent as an asynchronous call, up to `limit` in flight; the others wait their
// turn in a queue, not on a thread. An answer is handed to the pull's task
// group, never handled on the transport's thread, and the next waiting pull is
// sent from a task as well (sending may have to connect). Steps that can only
// block (a filter or connector without an asynchronous form) run on the call
// pool, so that their waits hold none of the shared executor's workers.
//
//   auto calls = std::make_shared<PullCalls>(kPullsInFlight);
//   calls->Send([&](PullCalls::Done answered) { connector->GetConfigFileAsync(request, answered); },
//               tasks, [](PullCalls::Answer answer) { ... });   // runs on `tasks`
//   ...
//   connector->CancelPulls();
//   calls->CloseAndWait();                                     // in Destroy
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/flow/configuration/calls_in_flight.h"

namespace corvane::configuration {

// Pulls one file flow sends at once: enough to hide the round trips of a
// large start, few enough not to flood the centre.
inline constexpr std::size_t kPullsInFlight = 32;

class PullCalls : public std::enable_shared_from_this<PullCalls> {
 public:
  using Answer = SDKResult<configconnector::ConfigFileResponse>;
  using Done = std::function<void(Answer)>;
  // Sends one call and tells `answered` its answer exactly once, from any thread.
  using Call = std::function<void(Done answered)>;

  explicit PullCalls(std::size_t limit = kPullsInFlight) : limit_(limit) {}
  ~PullCalls();
  PullCalls(const PullCalls&) = delete;
  PullCalls& operator=(const PullCalls&) = delete;

  // Sends `call` now, or once a call in flight has ended; `done` is posted to
  // `tasks` with the answer. Nothing of it runs once this is closed or `tasks` is.
  void Send(Call call, std::shared_ptr<TaskGroup> tasks, Done done) EXCLUDES(mu_);

  // Runs a step that blocks on the call pool; false once closed.
  bool Block(std::function<void()> step) EXCLUDES(mu_);

  // Refuses new calls, drops the waiting ones and waits for those in flight
  // (cancel them first: see ConfigConnector::CancelPulls).
  void CloseAndWait() EXCLUDES(mu_);

  [[nodiscard]] std::size_t InFlight() const EXCLUDES(mu_);

 private:
  struct Waiting {
    Call call;
    std::shared_ptr<TaskGroup> tasks;
    Done done;
  };
  // Sends a call that holds a slot already.
  void Start(Waiting waiting);
  // A call's slot is free again: the next waiting call takes it.
  void Finished() EXCLUDES(mu_);

  const std::size_t limit_;
  mutable Mutex mu_;
  std::size_t in_flight_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  // Made on first use only: with the product's connector no step blocks.
  std::unique_ptr<TaskGroup> blocking_ GUARDED_BY(mu_);
  const std::shared_ptr<CallsInFlight> entries_ = std::make_shared<CallsInFlight>();
};

}  // namespace corvane::configuration
