// ConfigFlow: the engine's one service for configuration files and groups.
//
// Files go to the file flow (fetch, long polling, create/update/publish),
// groups to the group flow (listing every 2 s). The engine makes one per
// client context and destroys it with the context.
//
//   auto flow = NewConfigFlow(connector, chain, configuration, event_reporters);
//   if (!flow.ok()) return Fail(flow.error());
//   auto file = (*flow)->GetConfigFile(request);      // SyncGetConfigFile
//   auto group = (*flow)->GetConfigGroupWithReq(req); // SyncGetConfigGroup
//   (*flow)->Destroy();                               // both background tasks stopped and joined
#pragma once

#include <memory>
#include <string>

#include "corvane/config/configuration.h"
#include "corvane/config_file.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/flow/configuration/config_file_flow.h"
#include "sdk/flow/configuration/config_group_flow.h"

namespace corvane::configuration {

class ConfigFlow {
 public:
  ConfigFlow(std::unique_ptr<ConfigFileFlow> file_flow, std::unique_ptr<ConfigGroupFlow> group_flow);
  ~ConfigFlow();
  ConfigFlow(const ConfigFlow&) = delete;
  ConfigFlow& operator=(const ConfigFlow&) = delete;

  SDKResult<std::shared_ptr<ConfigFile>> GetConfigFile(const GetConfigFileRequest& request) {
    return file_flow_->GetConfigFile(request);
  }
  void GetConfigFileAsync(const GetConfigFileRequest& request, ConfigFileFlow::FileDone done) {
    file_flow_->GetConfigFileAsync(request, std::move(done));
  }
  SDKStatus CreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                             const std::string& content) {
    return file_flow_->CreateConfigFile(ns, group, name, content);
  }
  SDKStatus UpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                             const std::string& content) {
    return file_flow_->UpdateConfigFile(ns, group, name, content);
  }
  SDKStatus PublishConfigFile(const std::string& ns, const std::string& group, const std::string& name) {
    return file_flow_->PublishConfigFile(ns, group, name);
  }

  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroup(const std::string& ns, const std::string& group) {
    return group_flow_->GetConfigGroup(ns, group);
  }
  SDKResult<std::shared_ptr<ConfigFileGroup>> GetConfigGroupWithReq(const GetConfigGroupRequest& request) {
    return group_flow_->GetConfigGroupWithReq(request);
  }

  // Stops the long-polling task and the group synchronisation task and joins
  // both. Idempotent; also run by the destructor.
  void Destroy();

 private:
  std::unique_ptr<ConfigFileFlow> file_flow_;
  std::unique_ptr<ConfigGroupFlow> group_flow_;
};

// Creates the file flow, then the group flow; the first failure is returned.
// `configuration` is borrowed and must outlive the flow.
SDKResult<std::unique_ptr<ConfigFlow>> NewConfigFlow(std::shared_ptr<configconnector::ConfigConnector> connector,
                                                     configfilter::Chain chain, const Configuration& configuration,
                                                     events::EventReporterChain event_reporter_chain,
                                                     const ConfigFlowTimings& timings = {},
                                                     std::shared_ptr<HealthBoard> health = nullptr);

}  // namespace corvane::configuration
