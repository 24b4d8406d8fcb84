// The server connector contract: the client context's road to the discovery
// server. The engine's client report task tells the server who and where the
// client is; the discovery cluster's arrival is passed on to the connection
// manager so that it becomes ready; caches register a handler per service and
// kind of data and get every answer (or failure) of the server pushed to it.
//
//   connector->RegisterServiceHandler(ServiceEventHandler{
//       .Key = {{"Corvane", "corvane.pushgateway"}, EventInstances},
//       .TargetCluster = "discover", .RefreshInterval = 2s, .Handler = cache_object});
//   ...   // cache_object->OnServiceUpdate(event) runs for every answer, on the connector's threads
//   connector->DeRegisterServiceHandler(key);
//
//   ReportClientRequest request{.Version = version, .Timeout = timeout, .ID = uid};
//   request.PersistHandler = [&](const google::protobuf::Message& answer) {
//     return registry->PersistMessage("client_info.json", answer);
//   };
//   if (auto st = request.Validate(); !st.ok()) ...
//   auto answer = connector->ReportClient(request);
//   if (answer.ok()) location = {answer->Region, answer->Zone, answer->Campus};
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/executor.h"
#include "corvane/location.h"
#include "corvane/provider.h"

#include "corvane/config/setting_value.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/contracts/plugin.h"
#include "sdk/contracts/statreporter/stat_reporter.h"

namespace corvane {

struct ReportClientRequest {
  std::string Version;  // the library's version; required
  Duration Timeout{};   // the call's deadline; global.api.timeout when zero
  std::string Host;     // when empty, the IP the connection manager learned
  std::vector<StatInfo> StatInfos;
  std::string ID;
  // Receives the server's whole answer after a successful report.
  std::function<SDKStatus(const google::protobuf::Message& response)> PersistHandler;

  // ErrCodeAPIInvalidArgument when the version is empty.
  SDKStatus Validate() const;
};

struct ReportClientResponse {
  int Mode = 0;  // the client type as the server returns it (0 unknown, 1 sdk, 2 agent)
  std::string Version;
  std::string Region;
  std::string Zone;
  std::string Campus;
};

}  // namespace corvane

namespace v1 {
class DiscoverResponse;
}  // namespace v1

namespace corvane {

// One answer or failure of the server for a registered key.
struct ServiceEvent {
  ServiceEventKey Key;
  std::shared_ptr<const v1::DiscoverResponse> Value;  // nullptr on failure
  SDKErrorPtr Error;

  // {namespace: "<namespace>", service: "<service>", event: <event text>}
  std::string String() const;
};

// What a cache registers to be kept supplied.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The revision the cache holds; sent so that the server can answer "no change".
  virtual std::string GetRevision() const = 0;
  virtual std::string GetBusiness() const = 0;
  // Called for every answer or failure, from the connector's threads.
  virtual void OnServiceUpdate(const ServiceEvent& event) = 0;
};

struct ServiceEventHandler {
  ServiceEventKey Key;
  std::string TargetCluster;  // the cluster type to fetch from
  Duration RefreshInterval{};
  std::shared_ptr<EventHandler> Handler;
};

// The instance requests (InstanceRegisterRequest, ...) are those of the public provider API.

class ServerConnector : public virtual Plugin {
 public:
  // Starts fetching and refreshing one kind of data of one service.
  virtual SDKStatus RegisterServiceHandler(const ServiceEventHandler& handler) = 0;
  // Stops it.
  virtual SDKStatus DeRegisterServiceHandler(const ServiceEventKey& key) = 0;
  virtual SDKResult<InstanceRegisterResponse> RegisterInstance(const InstanceRegisterRequest& request,
                                                               const std::map<std::string, std::string>& header) = 0;
  virtual SDKStatus DeregisterInstance(const InstanceDeRegisterRequest& request) = 0;
  virtual SDKStatus Heartbeat(const InstanceHeartbeatRequest& request) = 0;
  virtual SDKResult<ReportClientResponse> ReportClient(const ReportClientRequest& request) = 0;

  // Optional: posts `go` to `tasks` once the connector's connections are
  // ready for calls, or after the short wait a call would make for them. A
  // caller on an executor's worker waits here instead of inside the call,
  // which does not wait there. The default posts `go` at once.
  virtual void CallWhenReady(const std::shared_ptr<TaskGroup>& tasks, std::function<void()> go) {
    (void)tasks->Post(std::move(go));
  }
  // Server data of a system cluster has arrived; forwarded to the connection manager.
  virtual SDKStatus UpdateServers(const ServiceEventKey& key) = 0;
};

// Registers the serverConnector type's interface check, once per process.
void RegisterServerConnectorType();

}  // namespace corvane
