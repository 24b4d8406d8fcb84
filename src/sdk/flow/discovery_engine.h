// The DiscoveryEngine: the service-discovery half of a client context.
//
// It owns the flows of the consumer and provider APIs: instance look-ups
// (routing and load balancing), rules and service lists, call results,
// registration with heartbeats, and watches. The context's Engine creates it,
// hands it the plugins it picked, and stops it on Destroy. Until initialised
// every operation answers ErrCodeInvalidStateError "engine is not initialized".
//
//   DiscoveryEngine& discovery = engine.Discovery();
//   auto one = discovery.SyncGetOneInstance(request);
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "corvane/config/configuration.h"
#include "corvane/consumer.h"
#include "corvane/provider.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/governance.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/contracts/localregistry/local_registry.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/serverconnector/server_connector.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/flow/data/instance_requests.h"
#include "sdk/flow/data/request_records.h"
#include "sdk/model/instance_lookup.h"

namespace corvane {

class CircuitBreakerFlow;
class InstanceLookupFlow;
class RateLimitAssistant;
class RegisterStateManager;
class SubscriptionQueues;
class WatchEngine;

// Hands a statistic to every reporter of the chain in order; the first failure is returned.
SDKStatus ReportStatToChain(const std::vector<std::shared_ptr<StatReporter>>& chain, MetricType type,
                            const std::any& value);

class DiscoveryEngine final : public OneInstanceLookup {
 public:
  // The plugins the context's engine picked for discovery.
  struct Plugins {
    std::shared_ptr<ServerConnector> Connector;
    std::shared_ptr<LocalRegistry> Registry;
    std::vector<std::shared_ptr<StatReporter>> Reporters;
    std::vector<std::shared_ptr<ServiceRouter>> Routers;
    std::shared_ptr<ServiceRouter> FinalRouter;
    std::shared_ptr<LoadBalancer> Balancer;
  };

  DiscoveryEngine();
  ~DiscoveryEngine() override;
  DiscoveryEngine(const DiscoveryEngine&) = delete;
  DiscoveryEngine& operator=(const DiscoveryEngine&) = delete;

  // Creates the flows and subscribes to the registry's events; `plugins` must outlive the engine.
  SDKStatus Init(const Configuration& config, Supplier& plugins, Plugins picked);
  // Ends every wait of a running call; the first step of the context's Destroy.
  void Stop();
  // Stops the heartbeats, the watches and the subscription queues. Idempotent.
  void Destroy();

  const Configuration& GetConfiguration() const { return *configuration_; }

  // Instance look-ups (registry data, routing, load balancing).
  SDKStatus SyncGetResources(CommonInstancesRequest& request);
  SDKResult<OneInstanceResponse> SyncGetOneInstance(GetOneInstanceRequest request);
  // The chosen instance alone (what the public API hands out), without building a response.
  SDKResult<InstancePtr> SyncChooseInstance(const GetOneInstanceRequest& request);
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

 private:
  // Registry events: instance changes go to the subscription queues, every new value to the watch engine.
  SDKStatus OnServiceEvent(const PluginEvent& event);
  // Runs one API call, timing it, and hands its outcome to the stat reporters.
  template <typename Call>
  auto Recorded(ApiOperation operation, Call&& call) -> decltype(call()) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    RecordCall(operation, result.ok() ? nullptr : result.error(), start);
    return result;
  }
  void RecordCall(ApiOperation operation, const SDKErrorPtr& error, std::chrono::steady_clock::time_point start);
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Deregistration or heartbeat: checks the address, retries network failures, records the call.
  SDKStatus CallForInstance(const char* name, ApiOperation operation, const InstanceDeRegisterRequest& request,
                            const std::function<SDKStatus()>& call);

  const Configuration* configuration_ = nullptr;
  Plugins plugins_;
  std::vector<std::shared_ptr<CircuitBreaker>> circuit_breakers_;

  std::unique_ptr<InstanceLookupFlow> lookup_flow_;
  std::unique_ptr<RateLimitAssistant> rate_limit_;
  std::unique_ptr<CircuitBreakerFlow> circuit_breaker_flow_;
  std::unique_ptr<WatchEngine> watch_engine_;
  std::unique_ptr<SubscriptionQueues> subscriptions_;
  std::unique_ptr<RegisterStateManager> register_states_;
  std::stop_source stop_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace corvane
