#include "sdk/flow/configuration/call_pool.h"

#include <pthread.h>

#include <condition_variable>

#include "corvane/base/mutex.h"

namespace corvane::configuration {
namespace {

// Names the pool's workers apart from the shared executor's, so that thread
// listings (top, the scale bench) tell blocked calls from shared work: one task
// per worker, each held until all have started, so every worker takes one.
void NameWorkers(Executor& pool) {
  struct Start {
    Mutex mu;
    std::condition_variable all_in;
    std::size_t arrived GUARDED_BY(mu) = 0;
  };
  auto start = std::make_shared<Start>();
  TaskGroup naming(pool);
  for (std::size_t i = 0; i < kCallPoolThreads; ++i) {
    (void)naming.Post([start] {
      pthread_setname_np(pthread_self(), "corvane-calls");
      MutexLock lock(start->mu);
      ++start->arrived;
      start->all_in.notify_all();
      // Bounded: a worker that never started must not hold the others for good.
      (void)lock.WaitFor(start->all_in, std::chrono::seconds(1),
                         [&]() REQUIRES(start->mu) { return start->arrived >= kCallPoolThreads; });
    });
  }
  MutexLock lock(start->mu);
  (void)lock.WaitFor(start->all_in, std::chrono::seconds(1),
                     [&]() REQUIRES(start->mu) { return start->arrived >= kCallPoolThreads; });
}

}  // namespace

Executor& CallPool() {
  // Never destroyed, like the shared executor: callbacks may still run while the process exits.
  static Executor* const pool = [] {
    auto* made = new Executor(Executor::Options{
        .workers = kCallPoolThreads, .max_workers = kCallPoolThreads, .grow_after = std::chrono::milliseconds(100)});
    NameWorkers(*made);
    return made;
  }();
  return *pool;
}

}  // namespace corvane::configuration
