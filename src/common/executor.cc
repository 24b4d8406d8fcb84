#include "common/executor.h"

#include <pthread.h>

#include <algorithm>
#include <list>
#include <utility>

#include "common/thread_start.h"

namespace corvane {

struct Executor::Worker {
  std::thread thread;
  bool extra = false;
  bool finished = false;
  // When the callback it runs now started; unset while it waits for work.
  std::optional<Clock::time_point> busy_since;
};

Executor& Executor::Shared() {
  // Never destroyed: callbacks may still be running while the process exits.
  static Executor* const shared = new Executor(Options{});
  return *shared;
}

Executor::Executor(Options options) : options_(options) {
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) StartWorkerLocked(false);
  EnsureTimerLocked();
}

Executor::~Executor() { Stop(); }

void Executor::Stop() {
  std::deque<std::pair<Clock::time_point, Task>> queued;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers;
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread timer_thread;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    queued.swap(queue_);
    timers.swap(timers_);
    timer_deadlines_.clear();
    workers.swap(workers_);
    timer_thread.swap(timer_thread_);
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  // Dropped outside the lock: their captures may call back into the executor when destroyed.
  queued.clear();
  timers.clear();
  if (timer_thread.joinable()) timer_thread.join();
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::size_t Executor::ThreadCount() const {
  MutexLock lock(mu_);
  const auto running = std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return !w->finished; });
  return static_cast<std::size_t>(running) + (timer_thread_.joinable() ? 1 : 0);
}

bool Executor::Enqueue(Task task) {
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    queue_.emplace_back(Clock::now(), std::move(task));
    EnsureTimerLocked();
    if (idle_workers_ > 0) {
      work_cv_.notify_one();
      return true;
    }
  }
  // Every worker is busy: the timer thread decides whether an extra one is due.
  timer_cv_.notify_one();
  return true;
}

std::uint64_t Executor::AddTimer(Clock::time_point deadline, Task task) {
  MutexLock lock(mu_);
  if (stopped_) return 0;
  const std::uint64_t id = next_timer_id_++;
  EnsureTimerLocked();
  const bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(deadline, id), std::move(task));
  timer_deadlines_.emplace(id, deadline);
  if (earliest) timer_cv_.notify_one();
  return id;
}

void Executor::RemoveTimers(const std::set<std::uint64_t>& ids) {
  std::vector<Task> dropped;
  {
    MutexLock lock(mu_);
    for (const std::uint64_t id : ids) {
      const auto it = timer_deadlines_.find(id);
      if (it == timer_deadlines_.end()) continue;
      const auto timer = timers_.find(std::make_pair(it->second, id));
      if (timer != timers_.end()) {
        dropped.push_back(std::move(timer->second));
        timers_.erase(timer);
      }
      timer_deadlines_.erase(it);
    }
  }
}

void Executor::StartWorkerLocked(bool extra) {
  auto worker = std::make_unique<Worker>();
  worker->extra = extra;
  Worker* self = worker.get();
  auto thread = TryStartThread([this, self] { WorkerLoop(self); });
  // Out of threads or memory: the work waits for the workers there are, and
  // the timer thread tries to grow the pool again at its next wake.
  if (!thread.ok()) return;
  worker->thread = std::move(*thread);
  workers_.push_back(std::move(worker));
}

void Executor::EnsureTimerLocked() {
  if (timer_thread_.joinable() || stopped_) return;
  // Without it no timer fires and the pool never grows: every later submission tries again.
  auto thread = TryStartThread([this] { TimerLoop(); });
  if (thread.ok()) timer_thread_ = std::move(*thread);
}

void Executor::JoinFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished) {
      // A finished worker has left its loop; the join only waits for its exit.
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Executor::TimerLoop() {
  pthread_setname_np(pthread_self(), "corvane-timer");
  MutexLock lock(mu_);
  while (!stopped_) {
    const auto now = Clock::now();
    std::size_t fired = 0;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto node = timers_.extract(timers_.begin());
      timer_deadlines_.erase(node.key().second);
      queue_.emplace_back(now, std::move(node.mapped()));
      ++fired;
    }
    // One idle worker per fired timer: waking them all for one callback costs
    // every idle worker a wake-up and a trip through the lock for nothing.
    for (std::size_t i = 0; i < std::min(fired, idle_workers_); ++i) work_cv_.notify_one();

    JoinFinishedLocked();
    // Work that has waited too long gets an extra worker only when every
    // worker is held by one callback for that long: a backlog of short
    // callbacks (a burst of file writes) drains at its own pace and needs
    // no more threads, while a pool stalled on slow callbacks gets help.
    std::optional<Clock::time_point> wake;
    if (!queue_.empty() && idle_workers_ == 0) {
      auto stalled_at = queue_.front().first + options_.grow_after;
      for (const auto& worker : workers_) {
        if (worker->finished) continue;
        // A worker between two callbacks counts as just started: it is not stalled.
        stalled_at = std::max(stalled_at, worker->busy_since.value_or(now) + options_.grow_after);
      }
      if (now >= stalled_at) {
        if (workers_.size() < options_.max_workers) StartWorkerLocked(true);
        wake = now + options_.grow_after;
      } else {
        wake = stalled_at;
      }
    }
    if (!timers_.empty()) {
      const auto next = timers_.begin()->first.first;
      wake = wake ? std::min(*wake, next) : next;
    }
    if (wake) {
      lock.WaitUntil(timer_cv_, *wake);
    } else {
      lock.Wait(timer_cv_);
    }
  }
}

namespace {
thread_local bool on_worker_thread = false;
}  // namespace

bool Executor::OnWorkerThread() { return on_worker_thread; }

void Executor::WorkerLoop(Worker* self) {
  pthread_setname_np(pthread_self(), "corvane-worker");
  on_worker_thread = true;
  MutexLock lock(mu_);
  while (!stopped_) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front().second);
      queue_.pop_front();
      self->busy_since = Clock::now();
      // Work left behind with nobody idle: the timer thread decides whether an extra worker is due.
      if (!queue_.empty() && idle_workers_ == 0) timer_cv_.notify_one();
      lock.Unlock();
      task();
      task = nullptr;  // captures are released outside the lock
      lock.Lock();
      self->busy_since.reset();
      continue;
    }
    ++idle_workers_;
    bool timed_out = false;
    if (self->extra) {
      timed_out =
          !lock.WaitFor(work_cv_, options_.extra_idle, [&]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
    } else {
      lock.Wait(work_cv_, [&]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
    }
    --idle_workers_;
    if (timed_out) {
      self->finished = true;
      timer_cv_.notify_one();  // the timer thread joins it
      return;
    }
  }
}

// ---- TaskGroup -------------------------------------------------------------

struct TaskGroup::State {
  explicit State(Executor& owner) : executor(owner) {}
  Executor& executor;
  Mutex mu;
  std::condition_variable idle;
  bool closed GUARDED_BY(mu) = false;
  std::multiset<std::thread::id> running GUARDED_BY(mu);
  std::set<std::uint64_t> timers GUARDED_BY(mu);
};

TaskGroup::TaskGroup(Executor& executor) : state_(std::make_shared<State>(executor)) {}

void TaskGroup::RunGuarded(const std::shared_ptr<State>& state, const Executor::Task& task) {
  {
    MutexLock lock(state->mu);
    if (state->closed) return;
    state->running.insert(std::this_thread::get_id());
  }
  task();
  MutexLock lock(state->mu);
  state->running.erase(state->running.find(std::this_thread::get_id()));
  state->idle.notify_all();
}

bool TaskGroup::PostTo(const std::shared_ptr<State>& state, Executor::Task task) {
  {
    MutexLock lock(state->mu);
    if (state->closed) return false;
  }
  // A Close() after this point is still honoured: RunGuarded checks again.
  return state->executor.Enqueue([state, task = std::move(task)] { RunGuarded(state, task); });
}

bool TaskGroup::ArmTimer(const std::shared_ptr<State>& state, Duration delay, Executor::Task task) {
  MutexLock lock(state->mu);
  if (state->closed) return false;
  auto id = std::make_shared<std::uint64_t>(0);
  const std::uint64_t armed =
      state->executor.AddTimer(Executor::Clock::now() + delay, [state, id, task = std::move(task)] {
        RunGuarded(state, [&] {
          {
            MutexLock inner(state->mu);
            state->timers.erase(*id);
          }
          task();
        });
      });
  if (armed == 0) return false;
  // The callback cannot read the id before this lock is released.
  *id = armed;
  state->timers.insert(armed);
  return true;
}

void TaskGroup::ArmRepeat(const std::shared_ptr<State>& state, Duration delay, std::shared_ptr<RepeatingTask> task) {
  ArmTimer(state, delay, [state, task] {
    if (const auto next = (*task)()) ArmRepeat(state, *next, task);
  });
}

bool TaskGroup::Post(Executor::Task task) { return PostTo(state_, std::move(task)); }

bool TaskGroup::After(Duration delay, Executor::Task task) { return ArmTimer(state_, delay, std::move(task)); }

bool TaskGroup::Repeat(Duration first_delay, RepeatingTask task) {
  if (closed()) return false;
  ArmRepeat(state_, first_delay, std::make_shared<RepeatingTask>(std::move(task)));
  return !closed();
}

void TaskGroup::Close() {
  std::set<std::uint64_t> timers;
  {
    MutexLock lock(state_->mu);
    state_->closed = true;
    timers.swap(state_->timers);
  }
  state_->executor.RemoveTimers(timers);
  const auto self = std::this_thread::get_id();
  MutexLock lock(state_->mu);
  lock.Wait(state_->idle, [&]() REQUIRES(state_->mu) { return state_->running.size() == state_->running.count(self); });
}

bool TaskGroup::closed() const {
  MutexLock lock(state_->mu);
  return state_->closed;
}

bool TaskGroup::InCallback() const {
  MutexLock lock(state_->mu);
  return state_->running.count(std::this_thread::get_id()) > 0;
}

// ---- Strand ----------------------------------------------------------------

struct Strand::Queue {
  Mutex mu;
  // A list, not a deque: an empty deque still holds a block of its own, and
  // a process may keep one strand per mirrored file, most of them empty.
  std::list<Executor::Task> tasks GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;
};

Strand::Strand(TaskGroup& group) : group_(group.state_), queue_(std::make_shared<Queue>()) {}

bool Strand::Post(Executor::Task task) {
  MutexLock lock(queue_->mu);
  {
    MutexLock group_lock(group_->mu);
    if (group_->closed) return false;
  }
  queue_->tasks.push_back(std::move(task));
  if (queue_->scheduled) return true;
  queue_->scheduled = TaskGroup::PostTo(group_, [group = group_, queue = queue_] { Drain(group, queue); });
  return queue_->scheduled;
}

bool Strand::After(Executor::Duration delay, Executor::Task task) {
  return TaskGroup::ArmTimer(group_, delay, [group = group_, queue = queue_, task = std::move(task)]() mutable {
    MutexLock lock(queue->mu);
    queue->tasks.push_back(std::move(task));
    if (!queue->scheduled) queue->scheduled = TaskGroup::PostTo(group, [group, queue] { Drain(group, queue); });
  });
}

void Strand::Drain(const std::shared_ptr<TaskGroup::State>& group, const std::shared_ptr<Queue>& queue) {
  Executor::Task task;
  {
    MutexLock lock(queue->mu);
    if (queue->tasks.empty()) {
      queue->scheduled = false;
      return;
    }
    task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
  }
  task();
  task = nullptr;
  // One task per turn, so a busy strand does not starve the others on the same worker.
  MutexLock lock(queue->mu);
  if (queue->tasks.empty()) {
    queue->scheduled = false;
  } else {
    queue->scheduled = TaskGroup::PostTo(group, [group, queue] { Drain(group, queue); });
  }
}

}  // namespace corvane
