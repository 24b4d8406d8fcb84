// The connection manager: a client context's connections to its server
// clusters. Per cluster type it picks a server address, keeps one current
// connection, counts the operations using each connection and closes it
// lazily, switches long-lived connections to a freshly chosen server at a fixed
// interval, and tracks when the discovery cluster has become usable. It never
// speaks a protocol: connections are made by the ConnCreator a connector installs.
//
// Two managers exist per context: the main one (global.serverConnector, with
// the switch routine) and the configuration connector's own (config.configConnector,
// only the "config" cluster, no routine).
//
//   auto manager = NewConfigConnectionManager(config, &values);
//   (*manager)->SetConnCreator(this);
//   auto conn = (*manager)->GetConnection("GetConfigFile", ClusterTypeConfig);
//   ...
//   (*conn)->Release("GetConfigFile");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/result.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/service_key.h"
#include "sdk/model/value_context.h"
#include "sdk/network/connection.h"

namespace corvane {

// The key of the configured ("builtin") server addresses and of the configuration cluster.
inline constexpr std::string_view BuiltinServerNamespace = "Corvane";
inline constexpr std::string_view BuiltinServerService = "corvane-default";

// The manager is ready once both the instances and the routing of the discover service arrived.
inline constexpr std::uint32_t serviceReadyStatus = 2;

// Bound on looking up one server of a discovered cluster.
inline constexpr std::chrono::milliseconds getAddressTimeout{300};
// Dial time-out of ConnectByAddr.
inline constexpr std::chrono::milliseconds connectByAddrTimeout{500};

// Where an address choice led: the address and, for discovered clusters, its instance.
struct ServerAddress {
  std::string Address;
  std::optional<ServerInstance> Instance;
};

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // A connection to the cluster, acquired for `op_key`; the caller releases it.
  virtual Result<std::shared_ptr<Connection>> GetConnection(std::string_view op_key, std::string_view cluster_type) = 0;
  // The same with an explicit hash key for the server choice.
  virtual Result<std::shared_ptr<Connection>> GetConnectionByHashKey(std::string_view op_key,
                                                                     std::string_view cluster_type,
                                                                     std::string_view hash_key) = 0;
  // A new connection to one address, outside the current-connection slot, acquired once.
  virtual Result<std::shared_ptr<Connection>> ConnectByAddr(std::string_view cluster_type, const std::string& address,
                                                            std::optional<ServerInstance> instance) = 0;
  // The address the cluster's choice gives for `hash`, without connecting.
  virtual Result<ServerAddress> GetHashExpectedInstance(std::string_view cluster_type, std::string_view hash) = 0;

  // Outcomes of calls; they are logged and do not change the choice of servers.
  virtual void ReportSuccess(ErrCode ret_code, Duration elapsed, const ConnID& conn_id) = 0;
  virtual void ReportFail(ErrCode ret_code, Duration elapsed, const ConnID& conn_id) = 0;
  // A call or stream on the connection broke: the next request connects anew.
  virtual void ReportConnectionDown(const ConnID& conn_id) = 0;
  // Server data of a system service arrived (counts towards readiness for the discover service).
  virtual void UpdateServers(const ServiceEventKey& key) = 0;

  virtual bool IsReady() const = 0;
  // Calls `fn` once the manager is ready: at once when it is, else from the
  // thread that makes it ready. Readiness is never lost, so one call suffices.
  virtual void CallWhenReady(std::function<void()> fn) = 0;
  virtual ClientInfo& GetClientInfo() = 0;
  // Not owned: the creator outlives every use of the manager.
  virtual void SetConnCreator(ConnCreator* creator) = 0;
  // Ends the switch routine (which force-closes the current connections); idempotent.
  virtual void Destroy() = 0;
};

// Knobs only tests set; shipped code passes none.
struct ConnectionManagerTestOptions {
  std::optional<Duration> SwitchInterval;
};

// The main manager from global.serverConnector and the configured system clusters.
// `value_ctx` (not owned, may be null) is where the engine is found.
Result<std::unique_ptr<ConnectionManager>> NewConnectionManager(const Configuration& config, ValueContext* value_ctx,
                                                                const ConnectionManagerTestOptions& test_options = {});

// The configuration connector's manager: only the "config" cluster, ready at once, no switch routine.
Result<std::unique_ptr<ConnectionManager>> NewConfigConnectionManager(const Configuration& config,
                                                                      ValueContext* value_ctx);

}  // namespace corvane
