/*
 * Keeps registered instances alive by heartbeating each one on a repeating task, and registers an
 * instance again after repeated failures. Put builds one State per instance key, holding the
 * request, both callbacks and the period. It replaces any earlier state for that key and starts a
 * task that calls Beat. Remove and Destroy take states out of the map under the lock and close
 * their task groups outside it. After Put returns, the map holds the only strong reference, so a
 * task whose state was dropped finds its weak pointer expired and stops.
 */
#include "sdk/flow/provider/register_state.h"

#include <vector>

#include "corvane/log.h"

namespace corvane {

struct RegisterStateManager::State {
  explicit State(Executor& executor) : tasks(executor) {}
  InstanceRegisterRequest request;
  HeartbeatCall heartbeat;
  RegisterCall reregister;
  std::chrono::nanoseconds period{};
  // Touched only by the instance's own task, which never runs twice at once.
  int failures = 0;
  std::chrono::steady_clock::time_point last_register;
  TaskGroup tasks;
};

RegisterStateManager::RegisterStateManager(RegisterStateOptions options) : options_(options) {}

RegisterStateManager::~RegisterStateManager() { Destroy(); }

void RegisterStateManager::Put(const InstanceRegisterRequest& request, HeartbeatCall heartbeat,
                               RegisterCall reregister) {
  // A missing, zero or negative TTL starts no heartbeat and stores nothing.
  if (!request.TTL || *request.TTL <= 0) return;
  auto state = std::make_shared<State>(options_.TaskExecutor ? *options_.TaskExecutor : Executor::Shared());
  state->request = request;
  state->heartbeat = std::move(heartbeat);
  state->reregister = std::move(reregister);
  // For example, TTL 5 with the default one-second unit gives a 5 s period; the first heartbeat
  // comes one period after Put.
  state->period = options_.TTLUnit * *request.TTL;
  state->last_register = std::chrono::steady_clock::now();
  const InstanceKey key = KeyOf(request.Namespace, request.Service, request.Host, request.Port);
  std::shared_ptr<State> replaced;
  {
    MutexLock lock(mu_);
    // Checked under the lock, so a Put racing Destroy cannot add a state after Destroy has swapped
    // the map out.
    if (destroyed_) return;
    auto& slot = states_[key];
    replaced = std::move(slot);
    slot = state;
  }
  // Closed outside the lock; the old task stops and the new one takes over the key.
  if (replaced) replaced->tasks.Close();
  std::weak_ptr<State> weak = state;
  // A weak pointer, so the task does not keep its own State alive.
  state->tasks.Repeat(state->period, [this, weak]() -> std::optional<TaskGroup::Duration> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return Beat(*self);
  });
}

std::chrono::nanoseconds RegisterStateManager::Beat(State& state) {
  const InstanceRegisterRequest& r = state.request;
  InstanceHeartbeatRequest heartbeat{.Service = r.Service,
                                     .ServiceToken = r.ServiceToken,
                                     .Namespace = r.Namespace,
                                     .InstanceID = r.InstanceId.value_or(""),
                                     .Host = r.Host,
                                     .Port = r.Port,
                                     .Timeout = r.Timeout,
                                     .RetryCount = r.RetryCount};
  auto beat = state.heartbeat(heartbeat);
  if (beat.ok()) {
    state.failures = 0;
    return state.period;
  }
  ++state.failures;
  log::Base()->Warnf("heartbeat of {}:{} ({}/{}) failed {} time(s) in a row: {}", r.Host, r.Port, r.Namespace,
                     r.Service, state.failures, beat.error()->Error());
  const auto now = std::chrono::steady_clock::now();
  // With the defaults of 2 failures and 30 s, the third failure in a row registers again if the
  // last registration is over 30 s old. Later failures register again at most once per 30 s, since
  // last_register moves even when the attempt fails.
  if (state.failures > options_.MaxHeartbeatFailures && now - state.last_register > options_.MinRegisterInterval) {
    state.last_register = now;
    auto again = state.reregister(r, {{kAsyncRegisterHeader, "true"}});
    if (again.ok()) {
      log::Base()->Infof("instance {}:{} ({}/{}) registered again after lost heartbeats", r.Host, r.Port, r.Namespace,
                         r.Service);
      state.failures = 0;
    } else {
      log::Base()->Errorf("register {}:{} ({}/{}) again failed: {}", r.Host, r.Port, r.Namespace, r.Service,
                          again.error()->Error());
    }
  }
  // The period is the same after success or failure; failures do not shorten or lengthen the wait.
  return state.period;
}

void RegisterStateManager::Remove(const InstanceKey& key) {
  std::shared_ptr<State> state;
  {
    MutexLock lock(mu_);
    auto it = states_.find(key);
    if (it == states_.end()) return;
    state = std::move(it->second);
    states_.erase(it);
  }
  state->tasks.Close();
}

// A second call finds an empty map and closes nothing more.
void RegisterStateManager::Destroy() {
  std::map<InstanceKey, std::shared_ptr<State>> states;
  {
    MutexLock lock(mu_);
    destroyed_ = true;
    states.swap(states_);
  }
  // Closed outside the lock, so no task group is closed while mu_ is held.
  for (auto& [key, state] : states) state->tasks.Close();
}

std::size_t RegisterStateManager::Size() const {
  MutexLock lock(mu_);
  return states_.size();
}

}  // namespace corvane
