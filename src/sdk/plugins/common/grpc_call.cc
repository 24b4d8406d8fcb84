/*
 * Helpers around unary calls. ReadyLatch turns a connection manager's ready callback either into a
 * condition-variable wait (Wait) or into a posted task (WhenReady). WaitReady wraps that wait with
 * checks for a destroyed context and a first-ready hook. RpcErrorText formats a failed status.
 */
#include "sdk/plugins/common/grpc_call.h"

#include <fmt/format.h>

namespace corvane::plugincommon {
namespace {

// Codes outside this list print as "Unknown".
std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

// The latch registers only once per manager; later calls for the same manager just queue their
// waiter. Passing another manager switches `registered`, and readiness is always compared against
// the manager asked about.
bool ReadyLatch::RegisterOrReady(ConnectionManager& manager, std::function<void()> waiter) {
  bool register_now = false;
  {
    MutexLock lock(state_->mu);
    // When the manager is already ready, the waiter is not queued and the caller must run it
    // itself.
    if (state_->ready == &manager) return true;
    if (waiter) state_->waiting.push_back(std::move(waiter));
    if (state_->registered != &manager) {
      state_->registered = &manager;
      register_now = true;
    }
  }
  if (register_now) {
    // Outside the lock: a manager that is ready by now calls back at once.
    manager.CallWhenReady([state = state_, which = &manager] {
      std::vector<std::function<void()>> waiting;
      {
        MutexLock lock(state->mu);
        state->ready = which;
        state->changed.notify_all();
        // Waiters are taken out under the lock but run after it is released, so a waiter that
        // calls back into the latch does not block on mu.
        waiting.swap(state->waiting);
      }
      for (auto& go : waiting) go();
    });
  }
  return false;
}

bool ReadyLatch::Wait(const RunContext& run, ConnectionManager& manager, std::chrono::milliseconds timeout) {
  if (manager.IsReady()) return true;
  if (RegisterOrReady(manager, nullptr)) return true;
  // A worker is shared by every component: its callers waited already, through WhenReady.
  if (Executor::OnWorkerThread()) return false;
  MutexLock lock(state_->mu);
  // Wakes on readiness of this manager, a stop of the run's token, or the time-out, and returns
  // whether ready matched.
  return lock.WaitFor(state_->changed, run.Token(), timeout,
                      [&]() REQUIRES(state_->mu) { return state_->ready == &manager; });
}

void ReadyLatch::WhenReady(ConnectionManager& manager, std::chrono::milliseconds timeout,
                           const std::shared_ptr<TaskGroup>& tasks, std::function<void()> go) {
  if (manager.IsReady()) {
    (void)tasks->Post(std::move(go));
    return;
  }
  // Whichever comes first, readiness or the time-out, runs it; the other finds it gone.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto shared_go = std::make_shared<std::function<void()>>(std::move(go));
  // For example, with readiness at 200 ms and a 500 ms time-out, the ready callback posts
  // run_once, which flips once and runs go; the timer at 500 ms then finds once set and does
  // nothing.
  auto run_once = [once, shared_go] {
    if (!once->exchange(true)) (*shared_go)();
  };
  (void)tasks->After(std::chrono::duration_cast<TaskGroup::Duration>(timeout), run_once);
  // Weak: a latch left waiting for a manager that never becomes ready must not keep the group.
  const std::weak_ptr<TaskGroup> weak_tasks = tasks;
  // True means readiness came between the IsReady check and registration; the waiter was not
  // queued, so run_once is posted here.
  if (RegisterOrReady(manager, [weak_tasks, run_once] {
        if (auto group = weak_tasks.lock()) (void)group->Post(run_once);
      })) {
    (void)tasks->Post(run_once);
  }
}

SDKStatus WaitReady(const RunContext& run, ConnectionManager& manager, ReadyLatch& latch, std::atomic<bool>& ready_seen,
                    const std::function<void()>& on_first_ready) {
  if (run.IsDestroyed()) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed"));
  const bool ready = latch.Wait(run, manager, kReadyWaitTimeout);
  // Checked again because the context can be destroyed during the wait of up to 500 ms.
  if (run.IsDestroyed()) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "SDK context has destroyed"));
  if (ready) {
    bool seen = false;
    // Only the first caller to see readiness runs on_first_ready; a timed-out wait leaves
    // ready_seen untouched.
    if (ready_seen.compare_exchange_strong(seen, true) && on_first_ready) on_first_ready();
  }
  // Succeeds even when the wait timed out.
  return {};
}

std::string RpcErrorText(const grpc::Status& status) {
  // DEADLINE_EXCEEDED with "slow" gives "rpc error: code = DeadlineExceeded desc = slow".
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()), status.error_message());
}

}  // namespace corvane::plugincommon
