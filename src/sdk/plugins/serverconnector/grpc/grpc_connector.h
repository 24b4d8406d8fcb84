// The "grpc" server connector: the client context's road to the discovery
// server over gRPC.
//
// It is the main connection manager's connection creator (plain-text
// channels, dialled within the manager's connect time-out, learning the
// client's own IP from the first one), reports the client to the server for
// the engine's client report task, and passes the discovery cluster's arrival
// on to the manager. Beside a local agent (global.system.mode 1) it stands aside.
//
// Caches register handlers through it: its discovery part (DiscoverConnector,
// started with the plugin) fetches and refreshes their data over one Discover
// stream. Instance registration, deregistration and heartbeats are unary calls
// on the "discover" cluster; the agent never makes them.
//
//   RegisterGrpcServerConnector();   // once at program start
//   auto connector = plugins.GetPluginAs<ServerConnector>(TypeServerConnector, "grpc");
//   auto answer = (*connector)->ReportClient(request);
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_context.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/common/grpc_call.h"
#include "sdk/plugins/common/network_config.h"
#include "sdk/plugins/serverconnector/common/discover_connector.h"

namespace corvane::serverconnector {

inline constexpr std::string_view kGrpcConnectorName = "grpc";

// Request id prefixes by kind of call; the configuration connector uses 8 to 12.
inline constexpr std::string_view reqIDPrefixRegisterInstance = "1";
inline constexpr std::string_view reqIDPrefixDeregisterInstance = "2";
inline constexpr std::string_view reqIDPrefixInstanceHeartbeat = "3";
inline constexpr std::string_view reqIDPrefixDiscover = "4";
inline constexpr std::string_view reqIDPrefixReportClient = "5";
inline constexpr std::string_view reqIDPrefixRateLimitInit = "6";
inline constexpr std::string_view reqIDPrefixRateLimitAcquire = "7";

// Settings under global.serverConnector.plugin.grpc.
using NetworkConfig = plugincommon::NetworkConfig;

class GrpcConnector final : public PluginBase, public ServerConnector, public ConnCreator {
 public:
  GrpcConnector() = default;
  ~GrpcConnector() override;

  PluginType Type() const override { return TypeServerConnector; }
  std::string Name() const override { return std::string(kGrpcConnectorName); }
  bool IsEnable(const Configuration& config) const override { return EnabledOutsideAgentMode(config); }
  SDKStatus Init(InitContext& ctx) override;
  // Starts the discovery loops.
  SDKStatus Start() override;
  // Ends waiting calls, the discovery loops and their stream, with "SDK context has destroyed" and destroys the main
  // connection manager.
  SDKStatus Destroy() override;

  SDKResult<ReportClientResponse> ReportClient(const ReportClientRequest& request) override;
  void CallWhenReady(const std::shared_ptr<TaskGroup>& tasks, std::function<void()> go) override;
  SDKStatus UpdateServers(const ServiceEventKey& key) override;
  SDKStatus RegisterServiceHandler(const ServiceEventHandler& handler) override;
  SDKStatus DeRegisterServiceHandler(const ServiceEventKey& key) override;
  SDKResult<InstanceRegisterResponse> RegisterInstance(const InstanceRegisterRequest& request,
                                                       const std::map<std::string, std::string>& header) override;
  SDKStatus DeregisterInstance(const InstanceDeRegisterRequest& request) override;
  SDKStatus Heartbeat(const InstanceHeartbeatRequest& request) override;

  Result<std::unique_ptr<ClosableConn>> CreateConnection(const std::string& address, Duration timeout,
                                                         ClientInfo& client_info) override;

  // The main connection manager (not owned), or null before Init.
  ConnectionManager* GetConnectionManager() const;
  // The discovery part, or null before Init (tests look at its tasks).
  DiscoverConnector* GetDiscoverConnector() const { return discover_.get(); }

 private:
  SDKStatus WaitReady();
  // The request's own time-out when it names one, else global.api.timeout.
  Duration CallTimeout(std::optional<Duration> own) const;

  RunContext run_;
  NetworkConfig settings_;
  std::string token_;
  // The deadline of a unary call whose request names none (global.api.timeout).
  Duration api_timeout_{};
  std::atomic<bool> has_printed_ready_{false};
  plugincommon::ReadyLatch ready_latch_;
  std::atomic<bool> installed_as_creator_{false};

  mutable Mutex manager_mu_;
  ConnectionManager* conn_manager_ GUARDED_BY(manager_mu_) = nullptr;
  // Arrivals reported before Init, handed to the manager once it is known.
  std::vector<ServiceEventKey> pending_updates_ GUARDED_BY(manager_mu_);
  std::unique_ptr<DiscoverConnector> discover_;
  bool ctx_has_manager_ = false;
};

// Registers the connector, its settings kind and the serverConnector type's
// interface check, once per process.
void RegisterGrpcServerConnector();

}  // namespace corvane::serverconnector
