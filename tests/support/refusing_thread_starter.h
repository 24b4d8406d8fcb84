// A thread starter that refuses as a process out of threads would, for as long
// as a test says so, and counts what it was asked.
//
//   RefusingThreadStarter threads;
//   Component component({.start_thread = threads.Starter()});
//   ...                         // creation fails with EAGAIN's text
//   threads.Allow();            // from now on threads start for real
#pragma once

#include <atomic>
#include <memory>

#include "common/thread_start.h"

namespace corvane::testing {

class RefusingThreadStarter {
 public:
  // The starter to pass in; it stays usable after this object is gone.
  ThreadStarter Starter() const {
    return [state = state_](std::function<void()> body) -> Result<std::thread> {
      ++state->asked;
      if (state->refusing) return Fail(Error("cannot start a thread: Resource temporarily unavailable"));
      return TryStartThread<std::thread>(std::move(body));
    };
  }
  void Allow() { state_->refusing = false; }
  int Asked() const { return state_->asked; }

 private:
  struct State {
    std::atomic<bool> refusing{true};
    std::atomic<int> asked{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::testing
