/*
 * Sleeps for a retry interval on a private condition variable whose wait predicate is always
 * false, so only the interval or a stop request ends it.
 */
#include "sdk/flow/data/retry_sync_call.h"

#include <condition_variable>

#include "corvane/base/mutex.h"

namespace corvane::detail {

void SleepUnlessStopped(std::chrono::nanoseconds interval, std::stop_token stop) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  lock.WaitFor(cv, stop, interval, [] { return false; });
}

}  // namespace corvane::detail
