// RunContext: the stop switch of a component's background work.
//
// Every component that runs a loop owns one. Destroy() ends it; loops wait
// through WaitFor(), which returns early (false) once the context is destroyed,
// so no loop ever sleeps past its owner's end.
//
//   while (run_.WaitFor(kInterval)) DoOneRound();   // ends at the next check after Destroy
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "corvane/base/mutex.h"

namespace corvane {

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  void Destroy() { stop_.request_stop(); }
  bool IsDestroyed() const { return stop_.stop_requested(); }
  std::stop_token Token() const { return stop_.get_token(); }

  // Waits `timeout`; false when the context was destroyed before or during the wait.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mu_);
    const std::stop_token token = stop_.get_token();
    lock.WaitFor(cv_, token, timeout, [] { return false; });
    return !token.stop_requested();
  }

 private:
  std::stop_source stop_;
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace corvane
