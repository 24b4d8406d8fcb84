// Executor: the process's one set of background threads.
//
// Every periodic or waiting piece of work in the process runs here instead of
// on a thread of its own: one timer thread keeps the deadlines, a small pool of
// workers runs the callbacks. The pool has a fixed core; when every worker is
// held up by a slow callback and work has waited longer than `grow_after`, an
// extra worker joins (up to `max_workers`) and leaves again after being idle,
// so one stalled callback never holds up unrelated work for long.
//
// Work is always submitted through a TaskGroup, the owner's handle on what it
// started. Close() on the group is the owner's Destroy: it refuses new work,
// drops pending timers and queued callbacks, and waits for the group's running
// callbacks to return. Close() may be called from inside one of the group's own
// callbacks; it then waits for the others and returns (the caller's own
// callback simply finishes).
//
// A Strand is a serial queue inside a group: its callbacks run one after the
// other, in the order posted, on whichever worker is free.
//
//   TaskGroup tasks(Executor::Shared());
//   tasks.Repeat(kInterval, [this]() -> std::optional<Executor::Duration> {
//     DoOneRound();
//     return kInterval;                         // or std::nullopt to stop
//   });
//   Strand events(tasks);
//   events.Post([=] { Deliver(event); });       // in order with earlier events
//   ...
//   tasks.Close();                              // in Destroy
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"

namespace corvane {

class TaskGroup;

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using Task = std::function<void()>;

  struct Options {
    std::size_t workers = 4;
    std::size_t max_workers = 64;
    // How long queued work may wait while every worker is busy before an extra one starts.
    std::chrono::milliseconds grow_after{100};
    // How long an extra worker stays without work before it leaves.
    std::chrono::milliseconds extra_idle{10'000};
  };

  // The process-wide executor, started on first use and kept until the process ends.
  static Executor& Shared();

  explicit Executor(Options options);
  Executor() : Executor(Options{}) {}
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Drops pending timers and queued work, waits for running callbacks and joins every thread.
  // Must not be called from one of this executor's own callbacks.
  void Stop();

  // Threads the executor runs right now (timer thread and workers).
  [[nodiscard]] std::size_t ThreadCount() const;

  // True on a worker thread of any executor: the caller is inside some callback.
  [[nodiscard]] static bool OnWorkerThread();

 private:
  friend class TaskGroup;
  struct Worker;

  // Queues `task` for a worker; false once stopped.
  bool Enqueue(Task task);
  // Arms a one-shot timer that enqueues `task` at `deadline`; 0 once stopped.
  std::uint64_t AddTimer(Clock::time_point deadline, Task task);
  void RemoveTimers(const std::set<std::uint64_t>& ids);

  void TimerLoop();
  void WorkerLoop(Worker* self);
  void StartWorkerLocked(bool extra) REQUIRES(mu_);
  // Starts the timer thread unless it runs; a failed start is tried again by the next submission.
  void EnsureTimerLocked() REQUIRES(mu_);
  void JoinFinishedLocked() REQUIRES(mu_);

  const Options options_;
  mutable Mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable timer_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::deque<std::pair<Clock::time_point, Task>> queue_ GUARDED_BY(mu_);
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Clock::time_point> timer_deadlines_ GUARDED_BY(mu_);
  std::uint64_t next_timer_id_ GUARDED_BY(mu_) = 1;
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::size_t idle_workers_ GUARDED_BY(mu_) = 0;
  std::thread timer_thread_ GUARDED_BY(mu_);
};

// The owner's handle on the work it submitted; see the header comment.
class TaskGroup {
 public:
  using Duration = Executor::Duration;
  // Returns the delay to the next run, or nothing to stop repeating.
  using RepeatingTask = std::function<std::optional<Duration>()>;

  explicit TaskGroup(Executor& executor = Executor::Shared());
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Each returns false (and runs nothing) once the group is closed.
  bool Post(Executor::Task task);
  bool After(Duration delay, Executor::Task task);
  // First run after `first_delay`; each later run after the delay the previous run returned.
  bool Repeat(Duration first_delay, RepeatingTask task);

  void Close();
  [[nodiscard]] bool closed() const;
  // True when the calling thread is running one of this group's callbacks.
  [[nodiscard]] bool InCallback() const;

  struct State;

 private:
  friend class Strand;
  static bool PostTo(const std::shared_ptr<State>& state, Executor::Task task);
  static bool ArmTimer(const std::shared_ptr<State>& state, Duration delay, Executor::Task task);
  static void ArmRepeat(const std::shared_ptr<State>& state, Duration delay, std::shared_ptr<RepeatingTask> task);
  static void RunGuarded(const std::shared_ptr<State>& state, const Executor::Task& task);

  std::shared_ptr<State> state_;
};

// A serial queue inside a group: callbacks run one at a time, in posting order.
class Strand {
 public:
  explicit Strand(TaskGroup& group);
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // False once the group is closed.
  bool Post(Executor::Task task);
  // Queues `task` behind whatever the strand holds when the delay has passed.
  bool After(Executor::Duration delay, Executor::Task task);

 private:
  struct Queue;
  static void Drain(const std::shared_ptr<TaskGroup::State>& group, const std::shared_ptr<Queue>& queue);

  std::shared_ptr<TaskGroup::State> group_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace corvane
