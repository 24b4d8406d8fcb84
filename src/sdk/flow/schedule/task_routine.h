// Periodic work of a client context: one routine per task, each holding keyed
// values that its callback processes on every tick, with optional priority work.
//
//   auto routine = TaskRoutine::New(PeriodicTask{.Name = "clientReportTask", .CallBack = cb,
//                                                .LongRun = true, .Period = 60s});
//   routine->AddValue("clientReportTask", std::make_shared<AllEqualsComparable>());  // starts the loop
//   ...
//   routine->Destroy();  // stops and joins; never runs again
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "common/thread_start.h"
#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/service_key.h"
#include "sdk/model/clock.h"

namespace corvane::schedule {

enum TaskResult : int { CONTINUE = 0, SKIP = 1, TERMINATE = 2 };
enum TaskEvent : int { EventStart = 0, EventStop = 1 };

// A value a task processes. Comparing decides whether an added value is a change.
class TaskValue {
 public:
  virtual ~TaskValue() = default;
  // 0 when equal.
  virtual int CompareTo(const TaskValue& other) const = 0;
  // Whether `other` may remove this value.
  virtual bool EnsureDeleted(const TaskValue& other) const = 0;
  // The service the value stands for, when it stands for one.
  virtual const ServiceKey* Service() const { return nullptr; }
};

class AllEqualsComparable final : public TaskValue {
 public:
  int CompareTo(const TaskValue&) const override { return 0; }
  bool EnsureDeleted(const TaskValue&) const override { return true; }
};

class ServiceKeyComparable final : public TaskValue {
 public:
  explicit ServiceKeyComparable(ServiceKey key) : key_(std::move(key)) {}
  const ServiceKey& Key() const { return key_; }
  const ServiceKey* Service() const override { return &key_; }
  int CompareTo(const TaskValue& other) const override;
  bool EnsureDeleted(const TaskValue&) const override { return true; }

 private:
  ServiceKey key_;
};

class PeriodicCallBack {
 public:
  virtual ~PeriodicCallBack() = default;
  virtual TaskResult Process(const std::string& task_key, const TaskValue& task_value,
                             clock::TimePoint last_process_time) = 0;
  virtual void OnTaskEvent(TaskEvent event) = 0;
};

struct PeriodicTask {
  std::string Name;
  std::shared_ptr<PeriodicCallBack> CallBack;
  bool TakePriority = false;
  bool LongRun = false;
  std::chrono::milliseconds Period{0};
  bool DelayStart = false;
};

// One-off work handed to a priority task's loop.
struct PriorityTask {
  std::string Name;
  std::function<void()> Process;
};

inline constexpr std::size_t kPriorityQueueSize = 100;
inline constexpr std::chrono::milliseconds kMinTaskPeriod{10};

// What the product never changes but tests may.
struct TaskRoutineOptions {
  ThreadStarter start_thread = {};  // the priority loop's thread; empty: a real one
};

// What callers of a scheduled task get.
class TaskValues {
 public:
  virtual ~TaskValues() = default;
  virtual void AddValue(const std::string& key, std::shared_ptr<const TaskValue> value) = 0;
  virtual void DeleteValue(const std::string& key, const TaskValue& value) = 0;
  virtual bool Started() const = 0;
};

class TaskRoutine final : public TaskValues, public std::enable_shared_from_this<TaskRoutine> {
 public:
  // The period is raised to at least 10 ms; priority tasks get their queue.
  static std::shared_ptr<TaskRoutine> New(PeriodicTask task, TaskRoutineOptions options = {});
  ~TaskRoutine() override;

  void AddValue(const std::string& key, std::shared_ptr<const TaskValue> value) override;
  void DeleteValue(const std::string& key, const TaskValue& value) override;
  // False also when a priority loop's thread could not be started; the next
  // AddValue tries again, and queued priority work waits for it.
  bool Started() const override;

  // Stops the loop and joins it; a destroyed routine never starts again.
  void Destroy();

  // The priority queue; null for ordinary tasks.
  std::shared_ptr<BlockingQueue<PriorityTask>> PriorityQueue() const { return priority_; }
  const PeriodicTask& Task() const { return task_; }

 private:
  // Shared by the value map and the loop's snapshot, so that a processed time
  // recorded by the loop is what the next AddValue or round sees.
  struct TaskItem {
    explicit TaskItem(std::shared_ptr<const TaskValue> v, clock::TimePoint last)
        : value(std::move(v)), last_process_time(last) {}
    const std::shared_ptr<const TaskValue> value;
    std::atomic<clock::TimePoint> last_process_time;  // zero: due at once
  };
  using Items = std::map<std::string, std::shared_ptr<TaskItem>>;
  // One start of a periodic (not priority) task's loop.
  struct LoopState {
    std::shared_ptr<RunContext> run;
    std::atomic<bool> done_logged{false};
  };

  TaskRoutine(PeriodicTask task, TaskRoutineOptions options);

  void StartLocked() REQUIRES(mu_);
  void StopLocked() REQUIRES(mu_);
  void RebuildSnapshotLocked() REQUIRES(mu_);
  void RemoveLocked(const std::string& key) REQUIRES(mu_);
  std::shared_ptr<const Items> Snapshot() const EXCLUDES(mu_);
  // The priority task's loop, on a thread of its own.
  void Loop(std::shared_ptr<RunContext> run);
  void FinishLoop(LoopState& loop);
  void ProcessItems(const RunContext& run) EXCLUDES(mu_);

  PeriodicTask task_;
  const TaskRoutineOptions options_;
  std::shared_ptr<BlockingQueue<PriorityTask>> priority_;

  mutable Mutex mu_;
  Items items_ GUARDED_BY(mu_);
  std::shared_ptr<const Items> snapshot_ GUARDED_BY(mu_);  // replaced whole
  bool destroyed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::shared_ptr<RunContext> run_ GUARDED_BY(mu_);                // the current loop's stop switch
  std::vector<std::thread> threads_ GUARDED_BY(mu_);               // priority loops started so far; joined at Destroy
  std::vector<std::shared_ptr<LoopState>> loops_ GUARDED_BY(mu_);  // periodic loops started so far
  TaskGroup tasks_;                                                // the periodic loops' rounds
};

}  // namespace corvane::schedule
