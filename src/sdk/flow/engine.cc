#include "sdk/flow/engine.h"

#include <algorithm>

#include "corvane/base/mutex.h"
#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"
#include "corvane/config/provider_config.h"
#include "corvane/log.h"
#include "sdk/flow/data/plugin_lookups.h"
#include "sdk/flow/startup/periodic_tasks.h"
#include "sdk/model/health_board.h"

namespace corvane {
namespace {

inline constexpr const char* kFilterOnlyRouter = "filterOnlyRouter";
inline constexpr const char* kZeroProtectRouter = "zeroProtectRouter";

}  // namespace

Engine::~Engine() { (void)Destroy(); }

SDKStatus Engine::InitFlowEngine(InitContext& init_context) {
  configuration_ = init_context.Config;
  plugins_ = init_context.Plugins;
  value_ctx_ = init_context.ValueCtx;
  if (auto st = PickPlugins(); !st.ok()) return st;

  rate_limit_ = std::make_unique<RateLimitAssistant>();
  if (auto st = rate_limit_->Init(*configuration_, *plugins_); !st.ok()) return st;

  const auto& breaker = configuration_->GetConsumer().GetCircuitBreaker();
  if (breaker.IsEnable()) {
    if (breaker.GetChain().empty()) {
      return Fail(NewSDKError(ErrCodeUnknown, nullptr, "consumer.circuitBreaker.chain not set"));
    }
    auto breakers = GetCircuitBreakers(*plugins_, *configuration_);
    if (!breakers.ok()) return Fail(breakers.error());
    circuit_breakers_ = std::move(breakers).value();
    circuit_breaker_flow_ = std::make_unique<CircuitBreakerFlow>(circuit_breakers_.front());
  }

  lookup_flow_ = std::make_unique<InstanceLookupFlow>(
      InstanceLookupFlow::Deps{configuration_, plugins_, registry_, router_chain_, final_router_, load_balancer_});
  watch_engine_ = std::make_unique<WatchEngine>(registry_, configuration_->GetGlobal().GetAPI().GetTimeout());
  subscriptions_ = std::make_unique<SubscriptionQueues>();
  for (const auto type : {PluginEventType::OnServiceAdded, PluginEventType::OnServiceUpdated}) {
    plugins_->RegisterEventSubscriber(type,
                                      PluginEventHandler{[this](const PluginEvent& e) { return OnServiceEvent(e); }});
  }
  value_ctx_->SetValue(std::string(ContextKeyEngine), static_cast<OneInstanceLookup*>(this));

  const auto& config_file = configuration_->GetConfigFile();
  if (config_file.IsEnable()) {
    auto flow =
        configuration::NewConfigFlow(config_connector_, configfilter::Chain(config_filter_chain_), *configuration_,
                                     event_chain_, init_context.Timings.config_flow, HealthBoardOf(value_ctx_));
    if (!flow.ok()) return Fail(flow.error());
    config_flow_ = std::move(flow).value();
  }
  register_states_ = std::make_unique<RegisterStateManager>(
      RegisterStateOptions{.MinRegisterInterval = configuration_->GetProvider().GetMinRegisterInterval()});
  return {};
}

SDKStatus Engine::PickPlugins() {
  const auto& consumer = configuration_->GetConsumer();
  const auto& config_file = configuration_->GetConfigFile();
  // Assigns a look-up's value, or hands its error back.
  auto take = [](auto result, auto& field) -> SDKStatus {
    if (!result.ok()) return Fail(result.error());
    field = std::move(result).value();
    return {};
  };

  if (auto st = take(GetServerConnector(*plugins_, *configuration_), connector_); !st.ok()) return st;
  server_services_ = GetServerServices(*configuration_);
  if (auto st = take(GetRegistry(*plugins_, *configuration_), registry_); !st.ok()) return st;
  if (auto st = take(GetStatReporterChain(*plugins_, *configuration_), reporter_chain_); !st.ok()) return st;
  if (!config_file.GetConfigConnectorConfig().GetAddresses().empty()) {
    if (auto st = take(GetConfigConnector(*plugins_, *configuration_), config_connector_); !st.ok()) return st;
  }
  if (config_file.GetConfigFilterConfig().IsEnable()) {
    if (auto st = take(GetConfigFilterChain(*plugins_, *configuration_), config_filter_chain_); !st.ok()) return st;
  }
  if (auto st = take(GetEventReporterChain(*plugins_, *configuration_), event_chain_); !st.ok()) return st;
  if (auto st = take(GetServiceRouterChain(*plugins_, *configuration_), router_chain_); !st.ok()) return st;
  std::string final_router = kFilterOnlyRouter;
  for (const auto& name : consumer.GetServiceRouter().GetAfterChain()) {
    if (name == kFilterOnlyRouter || name == kZeroProtectRouter) final_router = name;
  }
  if (auto st = take(plugins_->GetPluginAs<ServiceRouter>(TypeServiceRouter, final_router), final_router_); !st.ok()) {
    return st;
  }
  return take(GetLoadBalancer(*plugins_, *configuration_), load_balancer_);
}

SDKStatus Engine::Start() {
  if (auto st = LoadLocation(); !st.ok()) return st;

  auto client_report = ScheduleTask(schedule::PeriodicTask{
      .Name = kClientReportTaskName,
      .CallBack =
          std::make_shared<ReportClientCallBack>(connector_, registry_, reporter_chain_, *configuration_, *value_ctx_),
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
  MutexLock lock(routines_mu_);
  task_routines_.push_back(routine);
  return {routine->PriorityQueue(), routine};
}

SDKStatus Engine::Destroy() {
  if (destroyed_.exchange(true)) return {};
  std::vector<std::shared_ptr<schedule::TaskRoutine>> routines;
  {
    MutexLock lock(routines_mu_);
    routines.swap(task_routines_);
  }
  stop_.request_stop();
  if (lookup_flow_) lookup_flow_->Stop();
  for (const auto& routine : routines) routine->Destroy();
  if (rate_limit_) {
    rate_limit_->MarkDestroyed();
    rate_limit_->DestroyConnector();
  }
  if (circuit_breaker_flow_) circuit_breaker_flow_->MarkDestroyed();
  if (config_flow_) config_flow_->Destroy();
  if (register_states_) register_states_->Destroy();
  if (watch_engine_) watch_engine_->Destroy();
  if (subscriptions_) subscriptions_->Close();
  return {};
}

SDKResult<std::shared_ptr<ConfigFileGroup>> Engine::NoFlowGroup() const {
  return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
}

SDKResult<std::shared_ptr<ConfigFile>> Engine::SyncGetConfigFile(const GetConfigFileRequest& request) {
  if (!config_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "configuration support is disabled"));
  return config_flow_->GetConfigFile(request);
}

SDKResult<std::shared_ptr<ConfigFileGroup>> Engine::SyncGetConfigGroup(const std::string& ns,
                                                                       const std::string& group) {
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

SDKStatus Engine::SyncGetResources(CommonInstancesRequest& request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  return lookup_flow_->SyncGetResources(request);
}

SDKResult<OneInstanceResponse> Engine::SyncGetOneInstance(GetOneInstanceRequest request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  const auto start = std::chrono::steady_clock::now();
  auto result = lookup_flow_->SyncGetOneInstance(std::move(request));
  RecordCall(ApiOperation::ApiGetOneInstance, result.ok() ? nullptr : result.error(), start);
  return result;
}

SDKResult<InstancesResponse> Engine::SyncGetInstances(GetInstancesRequest request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  const auto start = std::chrono::steady_clock::now();
  auto result = lookup_flow_->SyncGetInstances(std::move(request));
  RecordCall(ApiOperation::ApiGetInstances, result.ok() ? nullptr : result.error(), start);
  return result;
}

SDKResult<InstancesResponse> Engine::SyncGetAllInstances(GetAllInstancesRequest request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  const auto start = std::chrono::steady_clock::now();
  auto result = lookup_flow_->SyncGetAllInstances(std::move(request));
  RecordCall(ApiOperation::ApiGetAllInstances, result.ok() ? nullptr : result.error(), start);
  return result;
}

SDKResult<InstancesResponse> Engine::ProcessRouters(const ProcessRoutersRequest& request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  const auto start = std::chrono::steady_clock::now();
  auto result = lookup_flow_->ProcessRouters(request);
  RecordCall(ApiOperation::ApiProcessRouters, result.ok() ? nullptr : result.error(), start);
  return result;
}

SDKResult<OneInstanceResponse> Engine::ProcessLoadBalance(const ProcessLoadBalanceRequest& request) {
  if (!lookup_flow_) return Fail(NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"));
  const auto start = std::chrono::steady_clock::now();
  auto result = lookup_flow_->ProcessLoadBalance(request);
  RecordCall(ApiOperation::ApiProcessLoadBalance, result.ok() ? nullptr : result.error(), start);
  return result;
}

SDKResult<ServerInstance> Engine::SyncGetOneInstance(const OneInstanceRequest& request) {
  GetOneInstanceRequest full;
  full.FlowID = request.FlowID;
  full.Namespace = request.Namespace;
  full.Service = request.Service;
  full.Metadata = request.Metadata;
  full.HashKey = request.HashKey;
  if (request.Timeout > Duration::zero()) full.Timeout = request.Timeout;
  full.RetryCount = request.RetryCount;
  auto response = SyncGetOneInstance(std::move(full));
  if (!response.ok()) return Fail(response.error());
  const InstancePtr instance = response->GetInstance();
  if (!instance) {
    return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "no instance of {} in {}", request.Service,
                            request.Namespace));
  }
  return ServerInstance{instance->GetHost(), instance->GetPort()};
}

}  // namespace corvane
