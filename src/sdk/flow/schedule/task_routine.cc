/*
 * Runs a periodic task over a keyed set of items. AddValue and DeleteValue edit the map under mu_
 * and rebuild an immutable snapshot, which each round walks without the lock. A routine with
 * TakePriority runs its own thread in Loop, which waits on a priority queue between rounds. Any
 * other routine schedules its rounds as a repeating timer on tasks_. StartLocked and StopLocked
 * flip started_ and tell the callback; a RunContext shared with the running loop carries the stop
 * signal, and Destroy stops, closes the timers and joins the threads.
 */
#include "sdk/flow/schedule/task_routine.h"

#include "corvane/base/duration_text.h"
#include "corvane/base/mutex.h"
#include "corvane/log.h"

namespace corvane::schedule {

// A value without a service key compares as -1, one with the same namespace and service as 0, and
// any other as 1. AddValue treats only 0 as unchanged.
int ServiceKeyComparable::CompareTo(const TaskValue& other) const {
  const ServiceKey* key = other.Service();
  if (key == nullptr) return -1;
  return key->Namespace == key_.Namespace && key->Service == key_.Service ? 0 : 1;
}

std::shared_ptr<TaskRoutine> TaskRoutine::New(PeriodicTask task, TaskRoutineOptions options) {
  return std::shared_ptr<TaskRoutine>(new TaskRoutine(std::move(task), std::move(options)));
}

TaskRoutine::TaskRoutine(PeriodicTask task, TaskRoutineOptions options)
    : task_(std::move(task)), options_(std::move(options)), snapshot_(std::make_shared<Items>()) {
  // Raised, so a zero or tiny period cannot run rounds back to back.
  if (task_.Period < kMinTaskPeriod) task_.Period = kMinTaskPeriod;
  if (task_.TakePriority) priority_ = std::make_shared<BlockingQueue<PriorityTask>>(kPriorityQueueSize);
}

TaskRoutine::~TaskRoutine() { Destroy(); }

void TaskRoutine::AddValue(const std::string& key, std::shared_ptr<const TaskValue> value) {
  MutexLock lock(mu_);
  auto it = items_.find(key);
  // An unchanged value does not rebuild the snapshot, so running rounds keep using the item
  // already in it.
  const bool changed = it == items_.end() || it->second->value->CompareTo(*value) != 0;
  // With DelayStart, the item counts as just processed. Otherwise its last process time is the
  // clock's zero point.
  const clock::TimePoint last = task_.DelayStart ? clock::Now() : clock::TimePoint{};
  items_[key] = std::make_shared<TaskItem>(std::move(value), last);
  log::Base()->Infof("item {} in task {} has added", key, task_.Name);
  if (changed) RebuildSnapshotLocked();
  // Adding any item starts a stopped routine, unless it was destroyed.
  StartLocked();
}

void TaskRoutine::DeleteValue(const std::string& key, const TaskValue& value) {
  MutexLock lock(mu_);
  auto it = items_.find(key);
  // EnsureDeleted lets the stored value decide whether this delete applies; if it refuses, the
  // item stays.
  if (it == items_.end() || !it->second->value->EnsureDeleted(value)) return;
  log::Base()->Infof("item {} in task {} has deleted", key, task_.Name);
  RemoveLocked(key);
}

void TaskRoutine::RemoveLocked(const std::string& key) {
  items_.erase(key);
  RebuildSnapshotLocked();
  // A routine that is neither long-running nor priority-driven stops once its last item is gone.
  if (items_.empty() && !task_.LongRun && !task_.TakePriority) StopLocked();
}

bool TaskRoutine::Started() const {
  MutexLock lock(mu_);
  return started_;
}

void TaskRoutine::Destroy() {
  std::vector<std::thread> to_join;
  std::vector<std::shared_ptr<LoopState>> loops;
  {
    MutexLock lock(mu_);
    if (!destroyed_) {
      log::Base()->Infof("task {} has been destroy", task_.Name);
      destroyed_ = true;
      StopLocked();
    }
    to_join.swap(threads_);
    loops.swap(loops_);
  }
  // Waits for a round in progress, unless this is that round.
  tasks_.Close();
  for (const auto& loop : loops) FinishLoop(*loop);
  for (auto& thread : to_join) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // destroyed from its own callback: the loop returns right after
    } else {
      thread.join();
    }
  }
}

void TaskRoutine::StartLocked() {
  if (destroyed_ || started_) return;
  auto run = std::make_shared<RunContext>();
  if (task_.TakePriority) {
    // Priority work arrives through its queue at any time: this loop waits on it.
    auto thread = TryStartThread(options_.start_thread, [this, run] { Loop(run); });
    if (!thread.ok()) {
      // Not started: the queue keeps its work and the next AddValue tries again.
      log::Base()->Errorf("task {} not started: {}", task_.Name, thread.error().message());
      return;
    }
    threads_.push_back(std::move(*thread));
  }
  started_ = true;
  run_ = std::move(run);
  task_.CallBack->OnTaskEvent(EventStart);
  if (task_.TakePriority) {
    log::Base()->Infof("task {} started priority", task_.Name);
    return;
  }
  log::Base()->Infof("task {} started period {}", task_.Name, FormatGoDuration(task_.Period));
  auto loop = std::make_shared<LoopState>();
  loop->run = run_;
  loops_.push_back(loop);
  // The rounds are timers of the process's executor: the first round at once,
  // then one per period, a round that overran the period dropping the ticks it missed.
  const auto start = std::chrono::steady_clock::now();
  (void)tasks_.Repeat(TaskGroup::Duration::zero(), [this, loop, start]() -> std::optional<TaskGroup::Duration> {
    if (loop->run->IsDestroyed()) {
      FinishLoop(*loop);
      return std::nullopt;
    }
    ProcessItems(*loop->run);
    if (loop->run->IsDestroyed()) {
      FinishLoop(*loop);
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<TaskGroup::Duration>(task_.Period);
    // For example, with a 10 s period, a start at 0 and a round ending at 23 s: (23 / 10 + 1) * 10
    // = 30. The next round waits 7 s, and the tick at 20 s is dropped.
    const auto next_tick = start + ((now - start) / period + 1) * period;
    return next_tick - now;
  });
}

void TaskRoutine::FinishLoop(LoopState& loop) {
  if (!loop.done_logged.exchange(true)) log::Base()->Infof("task {} has done", task_.Name);
}

void TaskRoutine::StopLocked() {
  if (!started_) return;
  // Marks the run destroyed, which ends the loop's waits and the per-item checks; closing the
  // queue releases a blocked GetFor.
  run_->Destroy();
  if (priority_) priority_->Close();
  started_ = false;
  task_.CallBack->OnTaskEvent(EventStop);
  // The stopped loop says so now rather than at its next tick.
  if (!loops_.empty()) {
    (void)tasks_.Post([this, loop = loops_.back()] { FinishLoop(*loop); });
  }
}

void TaskRoutine::RebuildSnapshotLocked() { snapshot_ = std::make_shared<const Items>(items_); }

std::shared_ptr<const TaskRoutine::Items> TaskRoutine::Snapshot() const {
  MutexLock lock(mu_);
  return snapshot_;
}

void TaskRoutine::ProcessItems(const RunContext& run) {
  const auto snapshot = Snapshot();  // keeps this round's items alive while values change
  for (const auto& [key, item] : *snapshot) {
    if (run.IsDestroyed()) return;
    // A pending priority job ends this round early; the remaining items wait for the next tick.
    if (priority_ && priority_->size() > 0) return;  // priority work goes first
    const TaskResult result = task_.CallBack->Process(key, *item->value, item->last_process_time.load());
    if (result == CONTINUE) {
      item->last_process_time.store(clock::Now());
    } else if (result == TERMINATE) {
      log::Base()->Infof("item {} in task {} has terminated", key, task_.Name);
      item->last_process_time.store(clock::Now());
      MutexLock lock(mu_);
      auto it = items_.find(key);
      // Removed only if the map still holds this same item, so one replaced by AddValue during the
      // round stays.
      if (it != items_.end() && it->second == item) RemoveLocked(key);
    }
  }
}

void TaskRoutine::Loop(std::shared_ptr<RunContext> run) {
  using SteadyClock = std::chrono::steady_clock;
  // One round runs at once; after that, rounds run on period ticks.
  ProcessItems(*run);
  auto next_tick = SteadyClock::now() + task_.Period;
  while (!run->IsDestroyed()) {
    const auto wait = next_tick - SteadyClock::now();
    if (priority_) {
      // A job taken from the queue runs right away, and the wait restarts for the same tick.
      if (auto job = priority_->GetFor(wait, run->Token())) {
        log::Base()->Debugf("start to process priority task {}", job->Name);
        if (job->Process) job->Process();
        continue;
      }
    } else if (!run->WaitFor(wait)) {
      break;
    }
    if (run->IsDestroyed()) break;
    // Woken before the tick, the loop only waits again.
    if (SteadyClock::now() < next_tick) continue;
    ProcessItems(*run);
    // A round that overran the period drops the ticks it missed.
    next_tick += task_.Period;
    while (next_tick <= SteadyClock::now()) next_tick += task_.Period;
  }
  log::Base()->Infof("task {} has done", task_.Name);
}

}  // namespace corvane::schedule
