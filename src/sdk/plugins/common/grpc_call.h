// What every unary call of the connectors does around the call itself: wait
// (briefly) for the connection manager to become ready, hold the acquired
// connection until the call is over, send the token and a request id as
// metadata, and describe a failed call the way the rest of the system does.
//
//   if (auto st = plugincommon::WaitReady(run_, *manager_, ready_latch_, ready_logged_, [&] { log ready; }); !st.ok())
//     return ...;
//   auto conn = manager_->GetConnection("ReportClient", ClusterTypeDiscover);
//   plugincommon::ConnectionRelease release(*conn, "ReportClient");
//   ...
//   if (!status.ok()) cause = plugincommon::RpcErrorText(status);
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/sdk_error.h"
#include "sdk/network/connection.h"
#include "sdk/network/connection_manager.h"

namespace corvane::plugincommon {

// How long a call waits for the connection manager to become ready before it goes ahead anyway.
inline constexpr std::chrono::milliseconds kReadyWaitTimeout{500};

// Call metadata (gRPC keys travel in lower case).
inline constexpr const char* kTokenHeader = "x-corvane-token";
inline constexpr const char* kRequestIdHeader = "request-id";

// Hears from a connection manager's notifier that it became ready, so that
// callers wait for it instead of polling. One per connector: it registers
// with a manager once, not once per call.
class ReadyLatch {
 public:
  // Waits at most `timeout` for `manager` to be ready; true when it is. On an
  // executor's worker it does not wait: it answers at once.
  bool Wait(const RunContext& run, ConnectionManager& manager, std::chrono::milliseconds timeout);

  // The same wait without a thread in it: `go` is posted to `tasks` once
  // `manager` is ready, or after `timeout` when it is not by then; nothing
  // runs once `tasks` is closed.
  void WhenReady(ConnectionManager& manager, std::chrono::milliseconds timeout, const std::shared_ptr<TaskGroup>& tasks,
                 std::function<void()> go);

 private:
  struct State {
    Mutex mu;
    std::condition_variable_any changed;
    const ConnectionManager* ready GUARDED_BY(mu) = nullptr;       // the manager that said it is ready
    const ConnectionManager* registered GUARDED_BY(mu) = nullptr;  // the manager told to say so
    std::vector<std::function<void()>> waiting GUARDED_BY(mu);     // WhenReady's, until it says so
  };
  // Asks `manager` to say when it is ready, once per manager; true when it already said so.
  bool RegisterOrReady(ConnectionManager& manager, std::function<void()> waiter);
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits for `manager` to be ready for at most kReadyWaitTimeout and goes ahead
// either way (on an executor's worker without waiting: callers there wait
// first through ReadyLatch::WhenReady); `on_first_ready` runs the first time
// `ready_seen` flips. Fails
// with ErrCodeInvalidStateError "SDK context has destroyed" once `run` is
// destroyed.
SDKStatus WaitReady(const RunContext& run, ConnectionManager& manager, ReadyLatch& latch, std::atomic<bool>& ready_seen,
                    const std::function<void()>& on_first_ready);

// Releases an acquired connection on every way out of a call.
class ConnectionRelease {
 public:
  ConnectionRelease(std::shared_ptr<Connection> conn, std::string_view op_key)
      : conn_(std::move(conn)), op_key_(op_key) {}
  ~ConnectionRelease() { conn_->Release(op_key_); }
  ConnectionRelease(const ConnectionRelease&) = delete;
  ConnectionRelease& operator=(const ConnectionRelease&) = delete;

 private:
  std::shared_ptr<Connection> conn_;
  std::string_view op_key_;
};

// The status as peers print it: "rpc error: code = Unavailable desc = gone".
std::string RpcErrorText(const grpc::Status& status);

}  // namespace corvane::plugincommon
