// The Engine: the hub of one client context.
//
// The context creates it empty; the plugin manager runs InitFlowEngine as the
// last step of plugin initialisation, when every plugin exists; the context
// starts it after the plugins. It picks the plugins the library works with,
// owns the configuration flow and every periodic task, and answers the
// configuration requests of the public API.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/base/blocking_queue.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/configuration.h"
#include "corvane/config/server_services.h"
#include "corvane/config_file.h"
#include "corvane/consumer.h"
#include "corvane/provider.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/configconnector/config_connector.h"
#include "sdk/contracts/configfilter/config_filter.h"
#include "sdk/contracts/events/event_reporter.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/location/location_provider.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/flow/configuration/config_flow.h"
#include "sdk/flow/governance_flows.h"
#include "sdk/flow/instance_lookup_flow.h"
#include "sdk/flow/provider/register_state.h"
#include "sdk/flow/schedule/task_routine.h"
#include "sdk/flow/watch/subscription_queues.h"
#include "sdk/flow/watch/watch_engine.h"
#include "sdk/model/instance_lookup.h"
#include "sdk/model/value_context.h"

namespace corvane {

class Engine final : public OneInstanceLookup {
 public:
  Engine() = default;
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Picks the plugins, creates the configuration flow; the first failure ends it.
  SDKStatus InitFlowEngine(InitContext& init_context);
  // Loads the location and starts the periodic tasks.
  SDKStatus Start();
  // Stops every task routine and the configuration flow. Never fails; idempotent.
  SDKStatus Destroy();

  // A routine for `task`, kept until Destroy; its priority queue is null for ordinary tasks.
  std::pair<std::shared_ptr<BlockingQueue<schedule::PriorityTask>>, std::shared_ptr<schedule::TaskValues>> ScheduleTask(
      schedule::PeriodicTask task);

  ValueContext* GetContext() const { return value_ctx_; }
  const Configuration& GetConfiguration() const { return *configuration_; }

  // Configuration requests, handed to the configuration flow unchanged.
  SDKResult<std::shared_ptr<ConfigFile>> SyncGetConfigFile(const GetConfigFileRequest& request);
  SDKResult<std::shared_ptr<ConfigFileGroup>> SyncGetConfigGroup(const std::string& ns, const std::string& group);
  SDKResult<std::shared_ptr<ConfigFileGroup>> SyncGetConfigGroupWithReq(const GetConfigGroupRequest& request);
  SDKStatus SyncCreateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                 const std::string& content);
  SDKStatus SyncUpdateConfigFile(const std::string& ns, const std::string& group, const std::string& name,
                                 const std::string& content);
  SDKStatus SyncPublishConfigFile(const std::string& ns, const std::string& group, const std::string& name);

  // Hands a statistic to every reporter of the chain in order; the first failure is returned.
  SDKStatus SyncReportStat(MetricType type, const std::any& value);

  // Instance look-ups (registry data, routing, load balancing).
  SDKStatus SyncGetResources(CommonInstancesRequest& request);
  SDKResult<OneInstanceResponse> SyncGetOneInstance(GetOneInstanceRequest request);
  SDKResult<InstancesResponse> SyncGetInstances(GetInstancesRequest request);
  SDKResult<InstancesResponse> SyncGetAllInstances(GetAllInstancesRequest request);
  SDKResult<InstancesResponse> ProcessRouters(const ProcessRoutersRequest& request);
  SDKResult<OneInstanceResponse> ProcessLoadBalance(const ProcessLoadBalanceRequest& request);
  // One server of a discovered cluster, for the connection manager and the event reporter.
  SDKResult<ServerInstance> SyncGetOneInstance(const OneInstanceRequest& request) override;

  // Consumer operations over the registry's data.
  SDKResult<ServiceRulePtr> SyncGetServiceRule(EventType type, const ServiceKey& service,
                                               std::optional<std::chrono::nanoseconds> timeout = {},
                                               std::optional<int> retry_count = {});
  SDKResult<ServicesResult> SyncGetServices(GetServicesRequest request);
  // Loads the callee's instances and routing ahead of the first call.
  SDKStatus InitCalleeService(const ServiceKey& service, std::optional<std::chrono::nanoseconds> timeout = {});
  // Hands a call's outcome to the stat reporters (the "upstream_rq_*" series).
  SDKStatus SyncUpdateServiceCallResult(const ServiceCallResult& result);

  // Provider operations through the server connector; a registration with a TTL is heartbeated until deregistered.
  SDKResult<InstanceRegisterResponse> SyncRegister(InstanceRegisterRequest request);
  SDKStatus SyncDeregister(InstanceDeRegisterRequest request);
  SDKStatus SyncHeartbeat(InstanceHeartbeatRequest request);

  // Watches.
  SDKResult<std::shared_ptr<InstanceEventQueue>> WatchService(const ServiceKey& service);
  SDKResult<WatchAllInstancesResponse> WatchAllInstances(const WatchAllInstancesRequest& request);
  SDKResult<WatchAllServicesResponse> WatchAllServices(const WatchAllServicesRequest& request);

  // Rate limiting and circuit breaking have no rules in this client: each answers
  // ErrCodeInvalidStateError "<operation> is not supported by this client".
  static SDKErrorPtr NotSupported(std::string_view operation);
  SDKStatus AsyncGetQuota(const std::any&) { return Fail(NotSupported("AsyncGetQuota")); }
  SDKStatus Check(const std::any&) { return Fail(NotSupported("Check")); }
  SDKStatus Report(const std::any&) { return Fail(NotSupported("Report")); }
  SDKStatus MakeFunctionDecorator(const std::any&) { return Fail(NotSupported("MakeFunctionDecorator")); }
  SDKStatus MakeInvokeHandler(const std::any&) { return Fail(NotSupported("MakeInvokeHandler")); }

  RegisterStateManager* GetRegisterStates() { return register_states_.get(); }

 private:
  SDKStatus PickPlugins();
  // Registry events: instance changes go to the subscription queues, every new value to the watch engine.
  SDKStatus OnServiceEvent(const PluginEvent& event);
  // Hands the outcome of one API call to the stat reporters.
  void RecordCall(ApiOperation operation, const SDKErrorPtr& error, std::chrono::steady_clock::time_point start);
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Deregistration or heartbeat: checks the address, retries network failures, records the call.
  SDKStatus CallForInstance(const char* name, ApiOperation operation, const InstanceDeRegisterRequest& request,
                            const std::function<SDKStatus()>& call);
  SDKStatus LoadLocation();
  SDKResult<std::shared_ptr<ConfigFileGroup>> NoFlowGroup() const;

  const Configuration* configuration_ = nullptr;
  Supplier* plugins_ = nullptr;
  ValueContext* value_ctx_ = nullptr;

  std::shared_ptr<ServerConnector> connector_;
  std::shared_ptr<configconnector::ConfigConnector> config_connector_;
  std::shared_ptr<LocalRegistry> registry_;
  std::vector<std::shared_ptr<StatReporter>> reporter_chain_;
  events::EventReporterChain event_chain_;
  std::vector<std::shared_ptr<ServiceRouter>> router_chain_;
  std::shared_ptr<ServiceRouter> final_router_;
  std::shared_ptr<LoadBalancer> load_balancer_;
  std::vector<std::shared_ptr<CircuitBreaker>> circuit_breakers_;
  std::vector<std::shared_ptr<configfilter::ConfigFilter>> config_filter_chain_;
  ServerServices server_services_;

  std::unique_ptr<configuration::ConfigFlow> config_flow_;
  std::unique_ptr<InstanceLookupFlow> lookup_flow_;
  std::unique_ptr<RateLimitAssistant> rate_limit_;
  std::unique_ptr<CircuitBreakerFlow> circuit_breaker_flow_;
  std::unique_ptr<WatchEngine> watch_engine_;
  std::unique_ptr<SubscriptionQueues> subscriptions_;
  std::unique_ptr<RegisterStateManager> register_states_;
  std::stop_source stop_;

  Mutex routines_mu_;
  std::vector<std::shared_ptr<schedule::TaskRoutine>> task_routines_ GUARDED_BY(routines_mu_);  // in creation order
  std::atomic<bool> destroyed_{false};
};

}  // namespace corvane
