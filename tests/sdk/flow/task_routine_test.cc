/*
 * Exercises TaskRoutine, which runs a PeriodicTask's callback on its own loop for each keyed value
 * added to it. Creating a routine does not start it; AddValue does. The callback's TaskResult
 * decides per item whether it stays (CONTINUE, SKIP) or is removed (TERMINATE), and Destroy stops
 * the loop for good. A loop that really ran announces EventStart and then EventStop to the
 * callback. Priority work goes through a separate queue, and an injected thread starter lets a
 * test refuse the loop its thread.
 */
#include "sdk/flow/schedule/task_routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/refusing_thread_starter.h"
#include "support/test_support.h"

namespace corvane::schedule {
namespace {

// Counts calls per key and answers what the test asks for.
class CountingCallBack final : public PeriodicCallBack {
 public:
  // Runs on the routine's thread while the test reads the maps, hence the lock; a key with no
  // entry in answers gets CONTINUE.
  TaskResult Process(const std::string& key, const TaskValue&, clock::TimePoint last) override {
    std::lock_guard lock(mu);
    ++calls[key];
    last_seen[key] = last;
    auto it = answers.find(key);
    return it == answers.end() ? CONTINUE : it->second;
  }
  void OnTaskEvent(TaskEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  int Calls(const std::string& key) {
    std::lock_guard lock(mu);
    return calls[key];
  }

  std::mutex mu;
  std::map<std::string, int> calls;
  std::map<std::string, clock::TimePoint> last_seen;
  std::map<std::string, TaskResult> answers;
  std::vector<TaskEvent> events;
};

// Every value added here is an AllEqualsComparable, whose CompareTo returns 0 against a
// ServiceKeyComparable, as the first test checks.
std::shared_ptr<const TaskValue> Any() { return std::make_shared<AllEqualsComparable>(); }

TEST(TaskValues, Comparisons) {
  ServiceKeyComparable a(ServiceKey{"ns", "svc"});
  EXPECT_EQ(a.CompareTo(ServiceKeyComparable(ServiceKey{"ns", "svc"})), 0);
  // A different key gives 1 and an AllEqualsComparable argument gives -1, so the result depends on
  // which side calls CompareTo.
  EXPECT_EQ(a.CompareTo(ServiceKeyComparable(ServiceKey{"ns", "other"})), 1);
  EXPECT_EQ(a.CompareTo(AllEqualsComparable()), -1);
  EXPECT_EQ(AllEqualsComparable().CompareTo(a), 0);
}

TEST(TaskRoutine, RunsOnlyOnceAValueArrivesAndHonoursThePeriodFloor) {
  auto cb = std::make_shared<CountingCallBack>();
  auto routine = TaskRoutine::New(
      PeriodicTask{.Name = "t", .CallBack = cb, .LongRun = true, .Period = std::chrono::milliseconds(1)});
  // The 1 ms period asked for is raised to kMinTaskPeriod when the routine is made.
  EXPECT_EQ(routine->Task().Period, kMinTaskPeriod);
  EXPECT_FALSE(routine->Started());
  routine->AddValue("k", Any());
  EXPECT_TRUE(routine->Started());
  ASSERT_TRUE(testing::WaitFor([&] { return cb->Calls("k") >= 3; }));
  EXPECT_EQ(cb->last_seen["k"] == clock::TimePoint{}, false) << "CONTINUE records the processing time";
  routine->Destroy();
  // Exactly one start and one stop are announced, in that order.
  EXPECT_EQ(cb->events, (std::vector<TaskEvent>{EventStart, EventStop}));
}

TEST(TaskRoutine, TerminateRemovesTheItemAndStopsAShortLivedTask) {
  auto cb = std::make_shared<CountingCallBack>();
  cb->answers["done"] = TERMINATE;
  auto routine =
      TaskRoutine::New(PeriodicTask{.Name = "short", .CallBack = cb, .Period = std::chrono::milliseconds(10)});
  routine->AddValue("done", Any());
  // The task is not LongRun, so once its only item answers TERMINATE the item is removed and the
  // loop ends by itself after a single call.
  ASSERT_TRUE(testing::WaitFor([&] { return !routine->Started(); }));
  EXPECT_EQ(cb->Calls("done"), 1);

  // A long-running task keeps its loop after its last item terminated.
  auto long_cb = std::make_shared<CountingCallBack>();
  long_cb->answers["done"] = TERMINATE;
  auto long_run = TaskRoutine::New(
      PeriodicTask{.Name = "long", .CallBack = long_cb, .LongRun = true, .Period = std::chrono::milliseconds(10)});
  long_run->AddValue("done", Any());
  ASSERT_TRUE(testing::WaitFor([&] { return long_cb->Calls("done") == 1; }));
  EXPECT_TRUE(long_run->Started());
  long_run->AddValue("later", Any());
  // At least two calls show the loop kept ticking for the new key after the earlier one
  // terminated.
  ASSERT_TRUE(testing::WaitFor([&] { return long_cb->Calls("later") >= 2; }));
  long_run->Destroy();
}

TEST(TaskRoutine, SkipLeavesTheTimeAndDelayStartSetsIt) {
  auto cb = std::make_shared<CountingCallBack>();
  cb->answers["s"] = SKIP;
  auto routine = TaskRoutine::New(PeriodicTask{
      .Name = "t", .CallBack = cb, .LongRun = true, .Period = std::chrono::milliseconds(10), .DelayStart = true});
  // With SKIP the item's time is not advanced, so the time the callback sees is the one DelayStart
  // set when the value was added; a zero time point would fall below this bound, taken 20 ms
  // before AddValue.
  const auto before = clock::Now() - std::chrono::milliseconds(20);
  routine->AddValue("s", Any());
  ASSERT_TRUE(testing::WaitFor([&] { return cb->Calls("s") >= 2; }));
  // The routine is still running, so last_seen is read under the callback's lock.
  std::lock_guard lock(cb->mu);
  EXPECT_GE(cb->last_seen["s"], before);
}

TEST(TaskRoutine, DestroyedRoutinesNeverStartAgain) {
  auto cb = std::make_shared<CountingCallBack>();
  auto routine = TaskRoutine::New(PeriodicTask{.Name = "t", .CallBack = cb, .Period = std::chrono::milliseconds(10)});
  routine->Destroy();
  // After Destroy, adding a value neither starts the loop nor reaches the callback.
  routine->AddValue("k", Any());
  EXPECT_FALSE(routine->Started());
  EXPECT_EQ(cb->Calls("k"), 0);
}

TEST(TaskRoutine, PriorityWorkRunsBetweenTicks) {
  auto cb = std::make_shared<CountingCallBack>();
  // With an hour-long period only the first tick happens during the test, so the urgent task
  // running shows priority work does not wait for the next tick.
  auto routine = TaskRoutine::New(
      PeriodicTask{.Name = "p", .CallBack = cb, .TakePriority = true, .Period = std::chrono::hours(1)});
  ASSERT_NE(routine->PriorityQueue(), nullptr);
  routine->AddValue("k", Any());
  ASSERT_TRUE(testing::WaitFor([&] { return cb->Calls("k") == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(routine->PriorityQueue()->Put(PriorityTask{"urgent", [&] { ran = true; }}));
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load(); }));
  routine->Destroy();
}

TEST(TaskRoutine, APriorityLoopWithoutAThreadStaysStoppedKeepsItsWorkAndStartsOnTheNextValue) {
  testing::RefusingThreadStarter threads;
  auto cb = std::make_shared<CountingCallBack>();
  auto routine =
      TaskRoutine::New(PeriodicTask{.Name = "p", .CallBack = cb, .TakePriority = true, .Period = std::chrono::hours(1)},
                       {.start_thread = threads.Starter()});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(routine->PriorityQueue()->Put(PriorityTask{"urgent", [&] { ran = true; }}));

  routine->AddValue("k", Any());
  // One thread was asked for and refused, which leaves the routine stopped with its queued work
  // kept.
  EXPECT_EQ(threads.Asked(), 1);
  EXPECT_FALSE(routine->Started());
  EXPECT_TRUE(cb->events.empty()) << "no start is announced for a loop that never ran";

  threads.Allow();
  // With threads allowed, the next value asks again and this time the loop starts.
  routine->AddValue("k2", Any());
  EXPECT_TRUE(routine->Started());
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load(); })) << "work queued while stopped is done once started";
  routine->Destroy();
  EXPECT_EQ(cb->events, (std::vector<TaskEvent>{EventStart, EventStop}));
}

}  // namespace
}  // namespace corvane::schedule
