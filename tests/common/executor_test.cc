#include "common/executor.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

Executor::Options SmallPool() {
  Executor::Options options;
  options.workers = 2;
  options.max_workers = 4;
  options.grow_after = milliseconds(20);
  options.extra_idle = milliseconds(100);
  return options;
}

TEST(Executor, TimersFireInDeadlineOrderAndRepeatWithTheReturnedDelay) {
  Executor executor(SmallPool());
  TaskGroup group(executor);
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  };
  ASSERT_TRUE(group.After(milliseconds(60), [&] { record(3); }));
  ASSERT_TRUE(group.After(milliseconds(10), [&] { record(1); }));
  ASSERT_TRUE(group.After(milliseconds(30), [&] { record(2); }));
  std::atomic<int> rounds{0};
  ASSERT_TRUE(group.Repeat(milliseconds(1), [&]() -> std::optional<Executor::Duration> {
    if (++rounds == 5) return std::nullopt;
    return milliseconds(1);
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(WaitFor([&] { return rounds.load() == 5; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(rounds.load(), 5) << "a repeat that returned nothing must stop";
}

TEST(Executor, CloseDropsPendingWorkAndWaitsForRunningCallbacks) {
  Executor executor(SmallPool());
  TaskGroup group(executor);
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> late_runs{0};
  group.Post([&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    finished = true;
  });
  group.After(milliseconds(5), [&] { ++late_runs; });
  group.Repeat(milliseconds(5), [&]() -> std::optional<Executor::Duration> {
    ++late_runs;
    return milliseconds(5);
  });
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    group.Close();
    closed = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(closed) << "Close must wait for the running callback";
  release = true;
  closer.join();
  EXPECT_TRUE(finished);
  const int runs_at_close = late_runs;
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(late_runs.load(), runs_at_close) << "nothing of a closed group runs";
  EXPECT_FALSE(group.Post([] {}));
  EXPECT_FALSE(group.After(milliseconds(1), [] {}));
}

TEST(Executor, CloseFromInsideItsOwnCallbackWaitsForTheOthersOnly) {
  Executor executor(SmallPool());
  TaskGroup group(executor);
  std::promise<void> other_entered;
  std::atomic<bool> other_done{false};
  group.Post([&] {
    other_entered.set_value();
    std::this_thread::sleep_for(milliseconds(50));
    other_done = true;
  });
  other_entered.get_future().wait();
  std::promise<bool> seen_other_done;
  group.Post([&] {
    group.Close();  // must not deadlock on itself
    seen_other_done.set_value(other_done.load());
  });
  auto result = seen_other_done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Executor, StrandKeepsOrderAndOneSlowStrandDoesNotHoldUpAnother) {
  Executor executor(SmallPool());
  TaskGroup group(executor);
  Strand slow(group);
  Strand fast(group);
  std::atomic<bool> release{false};
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<int> order;
  // More stalled work on the slow strand than there are core workers: a strand never runs two at once.
  for (int i = 0; i < 3; ++i) {
    slow.Post([&] {
      if (++concurrent > 1) overlapped = true;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      --concurrent;
    });
  }
  for (int i = 0; i < 200; ++i) {
    fast.Post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 200;
  })) << "the fast strand was held up by the slow one";
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  release = true;
  group.Close();
  EXPECT_FALSE(overlapped);
}

// Holds both workers of SmallPool() until `release` and queues a callback
// behind them that sets `ran`.
void StallBothWorkers(TaskGroup& group, const std::atomic<bool>& release, std::atomic<bool>& ran) {
  for (int i = 0; i < 2; ++i) {
    group.Post([&release] {
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    });
  }
  group.Post([&ran] { ran = true; });
}

TEST(Executor, StalledWorkersGetExtraHelpWhichLeavesWhenIdle) {
  Executor executor(SmallPool());
  TaskGroup group(executor);
  const std::size_t base = executor.ThreadCount();
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  StallBothWorkers(group, release, ran);
  const bool ran_in_time = WaitFor([&] { return ran.load(); });
  const std::size_t threads_while_stalled = executor.ThreadCount();
  release = true;
  ASSERT_TRUE(ran_in_time) << "work queued behind stalled workers never ran";
  EXPECT_GT(threads_while_stalled, base);
  EXPECT_TRUE(WaitFor([&] { return executor.ThreadCount() == base; }));
}

// A long backlog of short callbacks (a burst of file writes) is no stall:
// the pool drains it with the workers it has.
TEST(Executor, ABacklogOfShortCallbacksDoesNotGrowThePool) {
  Executor::Options options = SmallPool();
  options.grow_after = milliseconds(200);
  Executor executor(options);
  TaskGroup group(executor);
  const std::size_t base = executor.ThreadCount();
  std::atomic<std::size_t> most{0};
  std::atomic<int> done{0};
  // About twice grow_after of work in all, a couple of milliseconds per callback.
  constexpr int kCallbacks = 400;
  for (int i = 0; i < kCallbacks; ++i) {
    group.Post([&] {
      std::this_thread::sleep_for(milliseconds(2));
      std::size_t now = executor.ThreadCount();
      for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++done;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == kCallbacks; }));
  EXPECT_EQ(most.load(), base);
}

// Out of threads (here: no address space left for a thread's stack), the
// executor keeps going with the workers it has instead of ending the process.
TEST(ExecutorDeathTest, AThreadThatCannotBeMadeIsNotFatal) {
  const auto starved = [] {
    Executor executor(SmallPool());
    TaskGroup group(executor);
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    // A few MiB above what is mapped now: no room for another 8 MiB stack.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (4 << 20);
    const rlimit cap{limit, limit};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    StallBothWorkers(group, release, ran);
    std::this_thread::sleep_for(milliseconds(200));  // several growth attempts fail meanwhile
    release = true;
    std::_Exit(WaitFor([&] { return ran.load(); }) ? 0 : 3);
  };
  EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0), "");
}

TEST(Executor, StopJoinsEveryThreadAndRefusesLaterWork) {
  auto executor = std::make_unique<Executor>(SmallPool());
  TaskGroup group(*executor);
  std::atomic<int> runs{0};
  group.Repeat(milliseconds(1), [&]() -> std::optional<Executor::Duration> {
    ++runs;
    return milliseconds(1);
  });
  ASSERT_TRUE(WaitFor([&] { return runs.load() > 3; }));
  executor->Stop();
  EXPECT_EQ(executor->ThreadCount(), 0U);
  EXPECT_FALSE(group.Post([] {}));
  group.Close();
}

}  // namespace
}  // namespace corvane
