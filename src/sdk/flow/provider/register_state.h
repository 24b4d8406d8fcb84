// RegisterStateManager: keeps the instances a context registered alive.
//
// Every instance registered with a TTL gets a heartbeat task on the shared
// executor, every TTL seconds. When heartbeats keep failing (more than
// `MaxHeartbeatFailures` in a row) and the last registration is older than
// `MinRegisterInterval`, the instance is registered again with the header
// "async-regis" "true", so an instance the server dropped comes back.
//
//   RegisterStateManager states({.MinRegisterInterval = 30s});
//   states.Put(request, [&](auto& r) { return connector.Heartbeat(r); },
//              [&](auto& r, auto& header) { return connector.RegisterInstance(r, header); });
//   ...
//   states.Remove(request);   // on deregistration
//   states.Destroy();         // with the engine: every task ends
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/executor.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/provider.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"

namespace corvane {

inline constexpr const char* kAsyncRegisterHeader = "async-regis";

struct RegisterStateOptions {
  std::chrono::nanoseconds MinRegisterInterval{std::chrono::seconds(30)};
  int MaxHeartbeatFailures = 2;
  // The length of one TTL second; tests shorten it.
  std::chrono::nanoseconds TTLUnit{std::chrono::seconds(1)};
  Executor* TaskExecutor = nullptr;  // the shared executor when null
};

class RegisterStateManager {
 public:
  using HeartbeatCall = std::function<SDKStatus(const InstanceHeartbeatRequest&)>;
  using RegisterCall =
      std::function<SDKStatus(const InstanceRegisterRequest&, const std::map<std::string, std::string>& header)>;

  explicit RegisterStateManager(RegisterStateOptions options);
  ~RegisterStateManager();
  RegisterStateManager(const RegisterStateManager&) = delete;
  RegisterStateManager& operator=(const RegisterStateManager&) = delete;

  // Starts (or restarts) heartbeating a just registered instance; without a positive TTL nothing runs.
  void Put(const InstanceRegisterRequest& request, HeartbeatCall heartbeat, RegisterCall reregister);
  // Stops heartbeating the instance at this address.
  void Remove(const InstanceKey& key);
  // Stops every heartbeat; later Puts are ignored.
  void Destroy();

  [[nodiscard]] std::size_t Size() const;

  static InstanceKey KeyOf(const std::string& ns, const std::string& service, const std::string& host, int port) {
    return InstanceKey{ServiceKey{ns, service}, host, port};
  }

 private:
  struct State;
  // One heartbeat round; the delay to the next.
  std::chrono::nanoseconds Beat(State& state);

  const RegisterStateOptions options_;
  mutable Mutex mu_;
  bool destroyed_ GUARDED_BY(mu_) = false;
  std::map<InstanceKey, std::shared_ptr<State>> states_ GUARDED_BY(mu_);
};

}  // namespace corvane
