#include "sdk/flow/engine.h"

#include <algorithm>

#include "corvane/config/consumer_config.h"
#include "corvane/log.h"
#include "sdk/flow/startup/periodic_tasks.h"

namespace corvane {
namespace {

inline constexpr const char* kFilterOnlyRouter = "filterOnlyRouter";
inline constexpr const char* kZeroProtectRouter = "zeroProtectRouter";

template <typename Interface>
SDKStatus PickChain(Supplier& plugins, PluginType type, const std::vector<std::string>& names,
                    std::vector<std::shared_ptr<Interface>>& chain) {
  for (const auto& name : names) {
    auto plugin = plugins.GetPluginAs<Interface>(type, name);
    if (!plugin.ok()) return Fail(plugin.error());
    chain.push_back(std::move(plugin).value());
  }
  return {};
}

}  // namespace

Engine::~Engine() { (void)Destroy(); }

SDKStatus Engine::InitFlowEngine(InitContext& init_context) {
  configuration_ = init_context.Config;
  plugins_ = init_context.Plugins;
  value_ctx_ = init_context.ValueCtx;
  sdk_context_id_ = init_context.SDKContextID;
  if (auto st = PickPlugins(); !st.ok()) return st;

  const auto& breaker = configuration_->GetConsumer().GetCircuitBreaker();
  if (breaker.IsEnable()) {
    if (breaker.GetChain().empty()) {
      return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "consumer.circuitBreaker.chain not set"));
    }
    if (auto st = PickChain(*plugins_, TypeCircuitBreaker, breaker.GetChain(), circuit_breakers_); !st.ok()) return st;
  }

  value_ctx_->SetValue(std::string(ContextKeyEngine), static_cast<OneInstanceLookup*>(this));

  const auto& config_file = configuration_->GetConfigFile();
  if (config_file.IsEnable()) {
    auto flow = configuration::NewConfigFlow(config_connector_, configfilter::Chain(config_filter_chain_),
                                             *configuration_, event_chain_);
    if (!flow.ok()) return Fail(flow.error());
    config_flow_ = std::move(flow).value();
  }
  return {};
}

SDKStatus Engine::PickPlugins() {
  const auto& global = configuration_->GetGlobal();
  const auto& consumer = configuration_->GetConsumer();
  const auto& config_file = configuration_->GetConfigFile();

  auto connector = plugins_->GetPluginAs<ServerConnector>(TypeServerConnector, global.GetServerConnector().GetProtocol());
  if (!connector.ok()) return Fail(connector.error());
  connector_ = std::move(connector).value();
  server_services_ = GetServerServices(*configuration_);

  auto registry = plugins_->GetPluginAs<LocalRegistry>(TypeLocalRegistry, consumer.GetLocalCache().GetType());
  if (!registry.ok()) return Fail(registry.error());
  registry_ = std::move(registry).value();

  if (global.GetStatReporter().IsEnable()) {
    if (auto st = PickChain(*plugins_, TypeStatReporter, global.GetStatReporter().GetChain(), reporter_chain_); !st.ok()) {
      return st;
    }
  }
  if (!config_file.GetConfigConnectorConfig().GetAddresses().empty()) {
    auto config_connector = plugins_->GetPluginAs<configconnector::ConfigConnector>(
        TypeConfigConnector, config_file.GetConfigConnectorConfig().GetProtocol());
    if (!config_connector.ok()) return Fail(config_connector.error());
    config_connector_ = std::move(config_connector).value();
  }
  if (config_file.GetConfigFilterConfig().IsEnable()) {
    if (auto st = PickChain(*plugins_, TypeConfigFilter, config_file.GetConfigFilterConfig().GetChain(),
                            config_filter_chain_);
        !st.ok()) {
      return st;
    }
  }
  if (global.GetEventReporter().IsEnable()) {
    if (auto st = PickChain(*plugins_, TypeEventReporter, global.GetEventReporter().GetChain(), event_chain_); !st.ok()) {
      return st;
    }
  }
  if (auto st = PickChain(*plugins_, TypeServiceRouter, consumer.GetServiceRouter().GetChain(), router_chain_); !st.ok()) {
    return st;
  }
  std::string final_router = kFilterOnlyRouter;
  for (const auto& name : consumer.GetServiceRouter().GetAfterChain()) {
    if (name == kFilterOnlyRouter || name == kZeroProtectRouter) final_router = name;
  }
  auto router = plugins_->GetPluginAs<ServiceRouter>(TypeServiceRouter, final_router);
  if (!router.ok()) return Fail(router.error());
  final_router_ = std::move(router).value();

  auto balancer = plugins_->GetPlugin(TypeLoadBalancer, consumer.GetLoadbalancer().GetType());
  if (!balancer.ok()) return Fail(balancer.error());
  load_balancer_ = std::move(balancer).value();
  return {};
}

SDKStatus Engine::Start() {
  if (auto st = LoadLocation(); !st.ok()) return st;

  auto client_report = ScheduleTask(schedule::PeriodicTask{
      .Name = kClientReportTaskName,
      .CallBack = std::make_shared<ReportClientCallBack>(connector_, registry_, reporter_chain_, *configuration_,
                                                         *value_ctx_),
      .LongRun = true,
      .Period = std::chrono::duration_cast<std::chrono::milliseconds>(
                    configuration_->GetGlobal().GetAPI().GetReportInterval()) /
                2,
  });
  auto server_service = ScheduleTask(schedule::PeriodicTask{
      .Name = kServerServiceTaskName,
      .CallBack = std::make_shared<ServerServiceCallBack>(connector_, *this),
      .Period = kServerServiceCheckPeriod,
  });
  auto config_report = ScheduleTask(schedule::PeriodicTask{
      .Name = kConfigReportTaskName,
      .CallBack = std::make_shared<ConfigReportCallBack>(*this),
      .LongRun = true,
      .Period = kConfigReportCheckPeriod,
  });

  auto start_task = [](const char* name, schedule::TaskValues& values, const std::string& key,
                       std::shared_ptr<const schedule::TaskValue> value) {
    values.AddValue(key, std::move(value));
    log::Base()->Infof("task {} has been started", name);
  };
  if (const ClusterService* discover = server_services_.GetClusterService(ClusterTypeDiscover)) {
    start_task(kServerServiceTaskName, *server_service.second, kDiscoverServiceValueKey,
               std::make_shared<schedule::ServiceKeyComparable>(discover->ServiceKey));
  }
  start_task(kClientReportTaskName, *client_report.second, kClientReportTaskName,
             std::make_shared<schedule::AllEqualsComparable>());
  start_task(kConfigReportTaskName, *config_report.second, kConfigReportTaskName,
             std::make_shared<schedule::AllEqualsComparable>());
  return {};
}

SDKStatus Engine::LoadLocation() {
  if (configuration_->GetGlobal().GetLocation().GetProviders().empty()) return {};
  auto provider = plugins_->GetPluginAs<LocationProvider>(TypeLocationProvider, "chain");
  if (!provider.ok()) {
    log::Base()->Errorf("get location provider plugin fail, error:{}", provider.error()->Error());
    return {};
  }
  auto location = (*provider)->GetLocation();
  if (!location.ok()) {
    log::Base()->Errorf("location provider get location fail, error:{}", location.error()->Error());
    return {};
  }
  log::Base()->Infof("location provider get location result: {}", location->String());
  value_ctx_->SetCurrentLocation(*location, nullptr);
  return {};
}

std::pair<std::shared_ptr<BlockingQueue<schedule::PriorityTask>>, std::shared_ptr<schedule::TaskValues>>
Engine::ScheduleTask(schedule::PeriodicTask task) {
  auto routine = schedule::TaskRoutine::New(std::move(task));
  std::lock_guard lock(routines_mu_);
  task_routines_.push_back(routine);
  return {routine->PriorityQueue(), routine};
}

SDKStatus Engine::Destroy() {
  if (destroyed_.exchange(true)) return {};
  std::vector<std::shared_ptr<schedule::TaskRoutine>> routines;
  {
    std::lock_guard lock(routines_mu_);
    routines.swap(task_routines_);
  }
  for (const auto& routine : routines) routine->Destroy();
  if (config_flow_) config_flow_->Destroy();
  return {};
}

SDKResult<std::shared_ptr<ConfigFileGroup>> Engine::NoFlowGroup() const {
  return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
}

SDKResult<std::shared_ptr<ConfigFile>> Engine::SyncGetConfigFile(const GetConfigFileRequest& request) {
  if (!config_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
  return config_flow_->GetConfigFile(request);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> Engine::SyncGetConfigGroup(const std::string& ns, const std::string& group) {
  if (!config_flow_) return NoFlowGroup();
  return config_flow_->GetConfigGroup(ns, group);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> Engine::SyncGetConfigGroupWithReq(const GetConfigGroupRequest& request) {
  if (!config_flow_) return NoFlowGroup();
  return config_flow_->GetConfigGroupWithReq(request);
}

SDKStatus Engine::SyncCreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                       const std::string& content) {
  if (!config_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
  return config_flow_->CreateConfigFile(ns, group, name, content);
}

SDKStatus Engine::SyncUpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                       const std::string& content) {
  if (!config_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
  return config_flow_->UpdateConfigFile(ns, group, name, content);
}

SDKStatus Engine::SyncPublishConfigFile(const std::string& ns, const std::string& group, const std::string& name) {
  if (!config_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
  return config_flow_->PublishConfigFile(ns, group, name);
}

SDKStatus Engine::SyncReportStat(MetricType type, const std::any& value) {
  if (type < SDKAPIStat || type > RouteStat) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "invalid report metric type"));
  }
  for (const auto& reporter : reporter_chain_) {
    if (auto st = reporter->ReportStat(type, value); !st.ok()) return st;
  }
  return {};
}

SDKResult<ServerInstance> Engine::SyncGetOneInstance(const OneInstanceRequest& request) {
  return Fail(NewSDKError(ErrCodeServiceNotFound, nullptr,
                          "instances of service {} in namespace {} are not available: service discovery is not "
                          "supported by this client",
                          request.Service, request.Namespace));
}

}  // namespace corvane
