#include "sdk/flow/data/retry_sync_call.h"

#include <condition_variable>
#include <mutex>

namespace corvane::detail {

void SleepUnlessStopped(std::chrono::nanoseconds interval, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, interval, [] { return false; });
}

}  // namespace corvane::detail
