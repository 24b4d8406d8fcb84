// What every unary call of the connectors does around the call itself: wait
// (briefly) for the connection manager to become ready, hold the acquired
// connection until the call is over, send the token and a request id as
// metadata, and describe a failed call the way the rest of the system does.
//
//   if (auto st = plugincommon::WaitReady(run_, *manager_, ready_logged_, [&] { log ready; }); !st.ok()) return ...;
//   auto conn = manager_->GetConnection("ReportClient", ClusterTypeDiscover);
//   plugincommon::ConnectionRelease release(*conn, "ReportClient");
//   ...
//   if (!status.ok()) cause = plugincommon::RpcErrorText(status);
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/run_context.h"
#include "corvane/sdk_error.h"
#include "sdk/network/connection.h"
#include "sdk/network/connection_manager.h"

namespace corvane::plugincommon {

// How long a call waits for the connection manager to become ready before it goes ahead anyway.
inline constexpr std::chrono::milliseconds kReadyWaitTimeout{500};
inline constexpr std::chrono::milliseconds kReadyPollInterval{10};

// Call metadata (gRPC keys travel in lower case).
inline constexpr const char* kTokenHeader = "x-corvane-token";
inline constexpr const char* kRequestIdHeader = "request-id";

// Polls `manager` every kReadyPollInterval for at most kReadyWaitTimeout and
// goes ahead either way; `on_first_ready` runs the first time `ready_seen`
// flips. Fails with ErrCodeInvalidStateError "SDK context has destroyed" once
// `run` is destroyed.
SDKStatus WaitReady(const RunContext& run, const ConnectionManager& manager, std::atomic<bool>& ready_seen,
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
