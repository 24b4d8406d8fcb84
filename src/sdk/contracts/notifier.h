// Notifier: a one-shot completion signal that may carry an error, e.g. for a
// local registry load that callers wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "corvane/sdk_error.h"

namespace corvane {

class Notifier {
 public:
  // Stores `error` when there is one and fires the signal; later calls change nothing.
  void Notify(SDKErrorPtr error = nullptr) {
    std::lock_guard lock(mu_);
    if (fired_) return;
    if (error) error_ = std::move(error);
    fired_ = true;
    cv_.notify_all();
  }

  SDKErrorPtr GetError() const {
    std::lock_guard lock(mu_);
    return error_;
  }

  bool IsNotified() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Waits until the signal fires, `deadline` passes or `stop` is requested; true when it fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, stop, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
  SDKErrorPtr error_;
};

}  // namespace corvane
