// The ConfigEngine: the configuration half of a client context.
//
// It owns the configuration flow (files and groups, their long polling and
// local cache) and answers the configuration requests of the public API,
// passing arguments and results unchanged. The flow exists only when
// configuration support is enabled; without it every request answers
// ErrCodeInvalidStateError "configuration support is disabled".
//
//   ConfigEngine& config = engine.Config();
//   auto file = config.SyncGetConfigFile(request);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/config/configuration.h"
#include "corvane/config_file.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/client_timings.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"

namespace corvane {

class HealthBoard;

namespace configuration {
class ConfigFlow;
}  // namespace configuration

class ConfigEngine {
 public:
  ConfigEngine();
  ~ConfigEngine();
  ConfigEngine(const ConfigEngine&) = delete;
  ConfigEngine& operator=(const ConfigEngine&) = delete;

  // Creates the configuration flow when the `config` section enables it.
  SDKStatus Init(const Configuration& config, std::shared_ptr<configconnector::ConfigConnector> connector,
                 std::vector<std::shared_ptr<configfilter::ConfigFilter>> filters, events::EventReporterChain events,
                 const ClientTimings& timings, std::shared_ptr<HealthBoard> health = nullptr);
  // Stops the flow's long polling and background work. Idempotent.
  void Destroy();

  SDKResult<std::shared_ptr<ConfigFile>> SyncGetConfigFile(const GetConfigFileRequest& request);
  // The same without a thread waiting for the centre; `done` gets the result once.
  void GetConfigFileAsync(const GetConfigFileRequest& request,
                          std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)> done);
  SDKResult<std::shared_ptr<ConfigFileGroup>> SyncGetConfigGroup(const std::string& ns, const std::string& group);
  SDKResult<std::shared_ptr<ConfigFileGroup>> SyncGetConfigGroupWithReq(const GetConfigGroupRequest& request);
  SDKStatus SyncCreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                 const std::string& content);
  SDKStatus SyncUpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                 const std::string& content);
  SDKStatus SyncPublishConfigFile(const std::string& ns, const std::string& group, const std::string& name);

 private:
  std::unique_ptr<configuration::ConfigFlow> flow_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace corvane
