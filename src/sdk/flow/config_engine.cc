/*
 * Forwards the configuration requests of a client context to a ConfigFlow, which Init creates only
 * when the configuration section enables it. Every request first checks flow_. When there is no
 * flow, it fails with the shared disabled error; the async variant delivers that error through its
 * callback. Destroy reaches the flow at most once, whether it is called directly or by the
 * destructor.
 */
#include "sdk/flow/config_engine.h"

#include <utility>

#include "corvane/config/config_file_config.h"
#include "sdk/flow/configuration/config_flow.h"

namespace corvane {
namespace {

// Every request uses this when no flow exists, so all of them report the same code and message.
SDKErrorPtr Disabled() { return NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"); }

}  // namespace

ConfigEngine::ConfigEngine() = default;

ConfigEngine::~ConfigEngine() { Destroy(); }

SDKStatus ConfigEngine::Init(const Configuration& config, std::shared_ptr<configconnector::ConfigConnector> connector,
                             std::vector<std::shared_ptr<configfilter::ConfigFilter>> filters,
                             events::EventReporterChain events, const ClientTimings& timings,
                             std::shared_ptr<HealthBoard> health) {
  // Disabled support is not an error. Init succeeds with flow_ still null, and later requests fail
  // with the disabled error.
  if (!config.GetConfigFile().IsEnable()) return {};
  auto flow = configuration::NewConfigFlow(std::move(connector), configfilter::Chain(std::move(filters)), config,
                                           std::move(events), timings.config_flow, std::move(health));
  // A flow that cannot be built fails Init and leaves flow_ as it was.
  if (!flow.ok()) return Fail(flow.error());
  flow_ = std::move(flow).value();
  return {};
}

void ConfigEngine::Destroy() {
  // exchange returns the previous value, so only the first call goes on; later calls, including
  // the destructor's, stop here.
  if (destroyed_.exchange(true)) return;
  // flow_ is null when support is disabled or Init failed, and then there is nothing to stop.
  if (flow_) flow_->Destroy();
}

SDKResult<std::shared_ptr<ConfigFile>> ConfigEngine::SyncGetConfigFile(const GetConfigFileRequest& request) {
  if (!flow_) return Fail(Disabled());
  return flow_->GetConfigFile(request);
}

void ConfigEngine::GetConfigFileAsync(const GetConfigFileRequest& request,
                                      std::function<void(SDKResult<std::shared_ptr<ConfigFile>>)> done) {
  if (!flow_) {
    // On this path `done` runs on the caller's thread before this method returns.
    done(Fail(Disabled()));
    return;
  }
  // `done` is moved into the flow, which then owns its single call.
  flow_->GetConfigFileAsync(request, std::move(done));
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigEngine::SyncGetConfigGroup(const std::string& ns,
                                                                             const std::string& group) {
  if (!flow_) return Fail(Disabled());
  return flow_->GetConfigGroup(ns, group);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> ConfigEngine::SyncGetConfigGroupWithReq(
    const GetConfigGroupRequest& request) {
  if (!flow_) return Fail(Disabled());
  return flow_->GetConfigGroupWithReq(request);
}

// Create, update and publish pass ns, group and name unchanged; only create and update carry
// content.
SDKStatus ConfigEngine::SyncCreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                             const std::string& content) {
  if (!flow_) return Fail(Disabled());
  return flow_->CreateConfigFile(ns, group, name, content);
}

SDKStatus ConfigEngine::SyncUpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                             const std::string& content) {
  if (!flow_) return Fail(Disabled());
  return flow_->UpdateConfigFile(ns, group, name, content);
}

SDKStatus ConfigEngine::SyncPublishConfigFile(const std::string& ns, const std::string& group,
                                              const std::string& name) {
  if (!flow_) return Fail(Disabled());
  return flow_->PublishConfigFile(ns, group, name);
}

}  // namespace corvane
