#include "sdk/flow/configuration/pull_calls.h"

#include <optional>
#include <utility>

#include "sdk/flow/configuration/call_pool.h"

namespace corvane::configuration {

PullCalls::~PullCalls() { CloseAndWait(); }

void PullCalls::Send(Call call, std::shared_ptr<TaskGroup> tasks, Done done) {
  Waiting waiting{std::move(call), std::move(tasks), std::move(done)};
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (in_flight_ >= limit_) {
      waiting_.push_back(std::move(waiting));
      return;
    }
    ++in_flight_;
  }
  Start(std::move(waiting));
}

void PullCalls::Start(Waiting waiting) {
  auto entry = entries_->Enter();
  if (!entry) {
    Finished();
    return;
  }
  // The answer may come on a transport thread, or at once on this one: either
  // way it only posts, and the entry is let go once the posting is done.
  struct Held {
    std::shared_ptr<CallsInFlight::Entry> entry;
    std::shared_ptr<TaskGroup> tasks;
    Done done;
  };
  auto held = std::make_shared<Held>(Held{std::move(entry), std::move(waiting.tasks), std::move(waiting.done)});
  waiting.call([self = shared_from_this(), held](Answer answer) {
    if (!held->entry) return;  // told twice: only the first counts
    (void)held->tasks->Post(
        [done = std::move(held->done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    held->tasks.reset();
    self->Finished();
    held->entry.reset();
  });
}

void PullCalls::Finished() {
  std::optional<Waiting> next;
  {
    MutexLock lock(mu_);
    if (closed_ || waiting_.empty()) {
      --in_flight_;
      return;
    }
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // The slot passes on. The next call is sent from its own group, not from
  // the transport thread that told this answer.
  auto tasks = next->tasks;
  auto sent = std::make_shared<Waiting>(std::move(*next));
  if (!tasks->Post([self = shared_from_this(), sent] { self->Start(std::move(*sent)); })) Finished();
}

bool PullCalls::Block(std::function<void()> step) {
  MutexLock lock(mu_);
  if (closed_) return false;
  if (!blocking_) blocking_ = std::make_unique<TaskGroup>(CallPool());
  return blocking_->Post(std::move(step));
}

void PullCalls::CloseAndWait() {
  std::deque<Waiting> dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  dropped.clear();
  entries_->CloseAndWait();
  std::unique_ptr<TaskGroup> blocking;
  {
    MutexLock lock(mu_);
    blocking = std::move(blocking_);
  }
  if (blocking) blocking->Close();
}

std::size_t PullCalls::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

}  // namespace corvane::configuration
