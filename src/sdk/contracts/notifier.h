// Notifier: a one-shot completion signal that may carry an error, e.g. for a
// local registry load that callers wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/sdk_error.h"

namespace corvane {

class Notifier {
 public:
  // Stores `error` when there is one and fires the signal; later calls change nothing.
  void Notify(SDKErrorPtr error = nullptr) {
    MutexLock lock(mu_);
    if (fired_) return;
    if (error) error_ = std::move(error);
    fired_ = true;
    cv_.notify_all();
  }

  SDKErrorPtr GetError() const {
    MutexLock lock(mu_);
    return error_;
  }

  bool IsNotified() const {
    MutexLock lock(mu_);
    return fired_;
  }

  // Waits until the signal fires, `deadline` passes or `stop` is requested; true when it fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) const {
    MutexLock lock(mu_);
    return lock.WaitUntil(cv_, stop, deadline, [&]() REQUIRES(mu_) { return fired_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ GUARDED_BY(mu_) = false;
  SDKErrorPtr error_ GUARDED_BY(mu_);
};

}  // namespace corvane
