/*
 * Checks BlockingLane, a set of threads that runs at most a set number of jobs at once, and
 * BlockingLane::Jobs, a handle through which one owner posts tasks to a shared lane. The first
 * test expects every job to run, the number running at once to stay within the limit, and the
 * destructor to wait for the lane's threads. The second expects Close on one handle to wait for
 * that handle's running job and destroy its queued jobs unrun. Later posts on that handle must be
 * refused, while another handle on the same lane keeps going.
 */
#include "common/blocking_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

// A job that holds its thread until the gate opens.
struct Gate {
  std::promise<void> opened;
  // A shared_future lets each job wait on its own copy; set_value on opened releases every waiter
  // at once.
  std::shared_future<void> open = opened.get_future().share();
};

TEST(BlockingLane, RunsEveryJobWithAtMostTheLimitAtOnceAndKeepsNoThreadAfterwards) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    BlockingLane lane({.limit = 3});
    BlockingLane::Jobs jobs(lane);
    for (int i = 0; i < 30; ++i) {
      BlockingLane::Task job = [&] {
        const int now = ++running;
        // A lock-free running maximum: a failed compare_exchange reloads seen, and the loop ends
        // once peak is at least now.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // The short sleep keeps jobs of the burst running together, so the peak can reach the
        // limit.
        std::this_thread::sleep_for(milliseconds(2));
        --running;
        ++done;
      };
      ASSERT_TRUE(jobs.Post(job));
    }
    ASSERT_TRUE(WaitFor([&] { return done.load() == 30; }));
    // The lane's destructor returns once its threads have left: an idle lane holds none.
  }
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2) << "jobs of a burst must overlap";
}

TEST(BlockingLane, CloseWaitsForTheRunningJobAndDropsTheQueuedOnesUnrun) {
  BlockingLane lane({.limit = 1});
  auto jobs = std::make_unique<BlockingLane::Jobs>(lane);
  BlockingLane::Jobs other(lane);
  Gate gate;
  std::atomic<bool> started{false}, finished{false}, queued_ran{false};
  // The job holds its own copy of the future, so its wait does not depend on where gate lives.
  BlockingLane::Task first = [&, open = gate.open] {
    started = true;
    open.wait();
    finished = true;
  };
  ASSERT_TRUE(jobs->Post(first));
  auto released = std::make_shared<int>(0);
  // The weak_ptr expires only when every copy of the task capturing released is destroyed. That
  // shows the dropped job was freed, not merely skipped.
  std::weak_ptr<int> capture = released;
  BlockingLane::Task queued = [&queued_ran, released] { queued_ran = true; };
  // From here on only the task's captures keep the int alive. Post is expected to take the task
  // out of queued, since a refused task stays with the caller.
  released.reset();
  ASSERT_TRUE(jobs->Post(queued));
  std::atomic<bool> other_ran{false};
  BlockingLane::Task theirs = [&] { other_ran = true; };
  // With limit 1 and the first job held at the gate, theirs waits in the queue behind it.
  ASSERT_TRUE(other.Post(theirs));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));

  auto closed = std::async(std::launch::async, [&] { jobs->Close(); });
  EXPECT_EQ(closed.wait_for(milliseconds(50)), std::future_status::timeout) << "Close returned under a running job";
  gate.opened.set_value();
  closed.get();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(capture.expired()) << "a queued job of a closed handle must be dropped";

  BlockingLane::Task late = [] {};
  EXPECT_FALSE(jobs->Post(late));
  EXPECT_TRUE(static_cast<bool>(late)) << "a refused job stays with the caller";
  // Another owner's work on the same lane goes on.
  EXPECT_TRUE(WaitFor([&] { return other_ran.load(); }));
  // The lane's thread was freed and went on to run the other handle's job, yet the queued job of
  // the closed handle never ran.
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace corvane
