// The server connector contract: the client context's road to the discovery
// server. The engine's client report task tells the server who and where the
// client is; the discovery cluster's arrival is passed on to the connection
// manager so that it becomes ready.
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

#include <functional>
#include <string>
#include <vector>

#include "corvane/config/setting_value.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/contracts/plugin.h"
#include "sdk/contracts/statreporter/stat_reporter.h"

namespace corvane {

struct ReportClientRequest {
  std::string Version;  // the library's version; required
  Duration Timeout{};   // the call's deadline; none when zero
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

class ServerConnector : public virtual Plugin {
 public:
  virtual SDKResult<ReportClientResponse> ReportClient(const ReportClientRequest& request) = 0;
  // Server data of a system cluster has arrived; forwarded to the connection manager.
  virtual SDKStatus UpdateServers(const ServiceEventKey& key) = 0;
};

// Registers the serverConnector type's interface check, once per process.
void RegisterServerConnectorType();

}  // namespace corvane
