/*
 * A façade that checks whether the engine is initialized and whether inputs are valid before
 * handing each call to a helper. Instance lookups go to InstanceLookupFlow. Rule and service-list
 * fetches use pooled requests with SyncGetResources. Register, deregister and heartbeat go through
 * RetrySyncCall over the server connector, and successful registrations are kept in
 * RegisterStateManager. Init must run before the other calls; until it has, they fail as not
 * initialized. Registry events for added or updated services come back through OnServiceEvent,
 * which feeds the subscription queues and the watch engine.
 */
#include "sdk/flow/discovery_engine.h"

#include <chrono>

#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"
#include "corvane/config/provider_config.h"
#include "corvane/log.h"
#include "sdk/flow/data/instance_changes.h"
#include "sdk/flow/data/plugin_lookups.h"
#include "sdk/flow/data/retry_sync_call.h"
#include "sdk/flow/data/sync_resources.h"
#include "sdk/flow/governance_flows.h"
#include "sdk/flow/instance_lookup_flow.h"
#include "sdk/flow/provider/register_state.h"
#include "sdk/flow/watch/subscription_queues.h"
#include "sdk/flow/watch/watch_engine.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

SDKErrorPtr NotInitialized() { return NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"); }

// Passing what as an argument to "{}" keeps any braces in it from being read as format fields.
SDKErrorPtr Invalid(std::string_view what) { return NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "{}", what); }

// Checks run in order and the first failure is returned. Example: an empty namespace is reported
// even if the port is also 0.
SDKStatus CheckAddress(const std::string& ns, const std::string& service, const std::string& host, int port) {
  if (ns.empty()) return Fail(Invalid("namespace is empty"));
  if (service.empty()) return Fail(Invalid("service is empty"));
  if (host.empty()) return Fail(Invalid("host is empty"));
  if (port <= 0 || port > 65535) return Fail(Invalid("port must lie in 1..65535"));
  return {};
}

// Weight, priority and TTL are checked only when set. Weight and priority may be 0; a TTL of 0 is
// rejected.
SDKStatus CheckRegister(const InstanceRegisterRequest& r) {
  if (auto st = CheckAddress(r.Namespace, r.Service, r.Host, r.Port); !st.ok()) return st;
  if (r.Weight && (*r.Weight < 0 || *r.Weight > static_cast<int>(MaxWeight))) {
    return Fail(Invalid("weight must lie in 0..10000"));
  }
  if (r.Priority && (*r.Priority < 0 || *r.Priority > static_cast<int>(MaxPriority))) {
    return Fail(Invalid("priority must lie in 0..9"));
  }
  if (r.TTL && *r.TTL <= 0) return Fail(Invalid("ttl must be greater than 0"));
  return {};
}

// The slots of one registry fetch for a pooled request: its service, triggers and control parameters.
template <typename Request>
ResourceSlots SlotsOf(Request& request) {
  // Leaves every data slot null, so each caller adds exactly the one slot it wants; SrcService
  // stays empty.
  ResourceSlots slots;
  slots.DstService = request.DstService;
  slots.Trigger = &request.Trigger;
  slots.Param = &request.ControlParam;
  return slots;
}

// Keeps only the error and drops any value.
template <typename T>
SDKStatus StatusOf(const SDKResult<T>& result) {
  if (result.ok()) return {};
  return Fail(result.error());
}

}  // namespace

SDKStatus ReportStatToChain(const std::vector<std::shared_ptr<StatReporter>>& chain, MetricType type,
                            const std::any& value) {
  // The check relies on the metric types being ordered so that valid ones lie between SDKAPIStat
  // and RouteStat.
  if (type < SDKAPIStat || type > RouteStat) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "invalid report metric type"));
  }
  // Reporters run in chain order and the first failure stops the rest; an empty chain succeeds.
  for (const auto& reporter : chain) {
    if (auto st = reporter->ReportStat(type, value); !st.ok()) return st;
  }
  return {};
}

DiscoveryEngine::DiscoveryEngine() = default;

DiscoveryEngine::~DiscoveryEngine() {
  // Stop comes first, so waits tied to the engine's stop source end before the parts they use are
  // torn down.
  Stop();
  Destroy();
}

SDKStatus DiscoveryEngine::Init(const Configuration& config, Supplier& plugins, Plugins picked) {
  // Only a pointer is kept, so config must outlive the engine.
  configuration_ = &config;
  plugins_ = std::move(picked);

  rate_limit_ = std::make_unique<RateLimitAssistant>();
  // A failure here returns before lookup_flow_ is built, so later calls report the engine as not
  // initialized.
  if (auto st = rate_limit_->Init(config, plugins); !st.ok()) return st;

  const auto& breaker = config.GetConsumer().GetCircuitBreaker();
  if (breaker.IsEnable()) {
    if (breaker.GetChain().empty()) {
      return Fail(NewSDKError(ErrCodeUnknown, nullptr, "consumer.circuitBreaker.chain not set"));
    }
    auto breakers = GetCircuitBreakers(plugins, config);
    if (!breakers.ok()) return Fail(breakers.error());
    circuit_breakers_ = std::move(breakers).value();
    // The flow is built on the first breaker of the chain only.
    circuit_breaker_flow_ = std::make_unique<CircuitBreakerFlow>(circuit_breakers_.front());
  }

  lookup_flow_ = std::make_unique<InstanceLookupFlow>(InstanceLookupFlow::Deps{
      &config, &plugins, plugins_.Registry, plugins_.Routers, plugins_.FinalRouter, plugins_.Balancer});
  watch_engine_ = std::make_unique<WatchEngine>(plugins_.Registry, config.GetGlobal().GetAPI().GetTimeout());
  subscriptions_ = std::make_unique<SubscriptionQueues>();
  // Added and updated events both go to OnServiceEvent. The handlers capture this, so they must
  // not run once the engine is gone.
  for (const auto type : {PluginEventType::OnServiceAdded, PluginEventType::OnServiceUpdated}) {
    plugins.RegisterEventSubscriber(type,
                                    PluginEventHandler{[this](const PluginEvent& e) { return OnServiceEvent(e); }});
  }
  register_states_ = std::make_unique<RegisterStateManager>(
      RegisterStateOptions{.MinRegisterInterval = config.GetProvider().GetMinRegisterInterval()});
  return {};
}

void DiscoveryEngine::Stop() {
  stop_.request_stop();
  if (lookup_flow_) lookup_flow_->Stop();
}

void DiscoveryEngine::Destroy() {
  // The exchange lets the body run only once, even when Destroy is called explicitly and again by
  // the destructor.
  if (destroyed_.exchange(true)) return;
  if (rate_limit_) {
    rate_limit_->MarkDestroyed();
    rate_limit_->DestroyConnector();
  }
  if (circuit_breaker_flow_) circuit_breaker_flow_->MarkDestroyed();
  if (register_states_) register_states_->Destroy();
  if (watch_engine_) watch_engine_->Destroy();
  if (subscriptions_) subscriptions_->Close();
}

SDKStatus DiscoveryEngine::SyncGetResources(CommonInstancesRequest& request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return lookup_flow_->SyncGetResources(request);
}

SDKResult<OneInstanceResponse> DiscoveryEngine::SyncGetOneInstance(GetOneInstanceRequest request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiGetOneInstance,
                  [&] { return lookup_flow_->SyncGetOneInstance(std::move(request)); });
}

SDKResult<InstancePtr> DiscoveryEngine::SyncChooseInstance(const GetOneInstanceRequest& request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiGetOneInstance, [&] { return lookup_flow_->SyncChooseInstance(request); });
}

SDKResult<InstancesResponse> DiscoveryEngine::SyncGetInstances(GetInstancesRequest request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiGetInstances, [&] { return lookup_flow_->SyncGetInstances(std::move(request)); });
}

SDKResult<InstancesResponse> DiscoveryEngine::SyncGetAllInstances(GetAllInstancesRequest request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiGetAllInstances,
                  [&] { return lookup_flow_->SyncGetAllInstances(std::move(request)); });
}

SDKResult<InstancesResponse> DiscoveryEngine::ProcessRouters(const ProcessRoutersRequest& request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiProcessRouters, [&] { return lookup_flow_->ProcessRouters(request); });
}

SDKResult<OneInstanceResponse> DiscoveryEngine::ProcessLoadBalance(const ProcessLoadBalanceRequest& request) {
  if (!lookup_flow_) return Fail(NotInitialized());
  return Recorded(ApiOperation::ApiProcessLoadBalance, [&] { return lookup_flow_->ProcessLoadBalance(request); });
}

// Adapts the short request to the full one. A zero or negative Timeout keeps the full request's
// default.
SDKResult<ServerInstance> DiscoveryEngine::SyncGetOneInstance(const OneInstanceRequest& request) {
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
  // A successful lookup with no instance is still reported as an error here.
  if (!instance) {
    return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "no instance of {} in {}", request.Service,
                            request.Namespace));
  }
  return ServerInstance{instance->GetHost(), instance->GetPort()};
}

// The elapsed time is measured from start. A reporting failure is only logged and never changes
// the call's own result.
void DiscoveryEngine::RecordCall(ApiOperation operation, const SDKErrorPtr& error, Clock::time_point start) {
  APICallResult call;
  call.APICall = operation;
  call.Finish(error, Clock::now() - start);
  if (auto st = WithBoxedCall(
          call, [&](const std::any& boxed) { return ReportStatToChain(plugins_.Reporters, SDKAPIStat, boxed); });
      !st.ok()) {
    log::Base()->Warnf("fail to report the call {}: {}", ApiOperationName(operation), st.error()->Error());
  }
}

// Fetches one routing or rate-limit rule through a pooled request. Both rule types are recorded as
// ApiGetRouteRule.
SDKResult<ServiceRulePtr> DiscoveryEngine::SyncGetServiceRule(EventType type, const ServiceKey& service,
                                                              std::optional<std::chrono::nanoseconds> timeout,
                                                              std::optional<int> retry_count) {
  if (!plugins_.Registry) return Fail(NotInitialized());
  if (type != EventRouting && type != EventRateLimiting) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "service rule of type {} is not supported", type));
  }
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  auto request = PoolGetCommonRuleRequest();
  request->RuleType = type;
  request->DstService = service;
  request->CallResult.APICall = ApiOperation::ApiGetRouteRule;
  BuildControlParam(timeout, retry_count, *configuration_, request->ControlParam);
  ResourceSlots slots = SlotsOf(*request);
  // Exactly one trigger and one slot are set, both pointing into the pooled request.
  if (type == EventRouting) {
    request->Trigger.EnableDstRoute = true;
    slots.DstRoute = &request->Rule;
  } else {
    request->Trigger.EnableDstRateLimit = true;
    slots.DstRateLimit = &request->Rule;
  }
  auto st = Recorded(ApiOperation::ApiGetRouteRule,
                     [&] { return corvane::SyncGetResources(*plugins_.Registry, slots, StopToken()); });
  // The rule is copied out before the request goes back to the pool, because the slots point into
  // it.
  ServiceRulePtr rule = request->Rule;
  PoolPutCommonRuleRequest(std::move(request));
  if (!st.ok()) return Fail(st.error());
  return rule;
}

SDKResult<ServicesResult> DiscoveryEngine::SyncGetServices(GetServicesRequest caller) {
  if (!plugins_.Registry) return Fail(NotInitialized());
  auto request = PoolGetServicesRequest();
  // The empty service name makes this a namespace-wide fetch.
  request->DstService = ServiceKey{caller.Namespace, ""};
  request->Trigger.EnableServices = true;
  request->CallResult.APICall = ApiOperation::ApiGetServices;
  BuildControlParam(caller.Timeout, caller.RetryCount, *configuration_, request->ControlParam);
  ResourceSlots slots = SlotsOf(*request);
  slots.Services = &request->Services;
  auto st = Recorded(ApiOperation::ApiGetServices,
                     [&] { return corvane::SyncGetResources(*plugins_.Registry, slots, StopToken()); });
  ServicesValuePtr services = request->Services;
  PoolPutServicesRequest(std::move(request));
  if (!st.ok()) return Fail(st.error());
  // A successful fetch that left no value yields an empty result, not an error.
  if (!services) return ServicesResult{};
  return WatchEngine::ToServicesResult(*services);
}

SDKStatus DiscoveryEngine::InitCalleeService(const ServiceKey& service,
                                             std::optional<std::chrono::nanoseconds> timeout) {
  if (!lookup_flow_) return Fail(NotInitialized());
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  // Runs a full instance lookup only to warm the registry, and discards the instances.
  GetInstancesRequest request{.Service = service.Service, .Namespace = service.Namespace, .Timeout = timeout};
  return StatusOf(Recorded(ApiOperation::ApiInitCalleeServices,
                           [&] { return lookup_flow_->SyncGetInstances(std::move(request)); }));
}

SDKStatus DiscoveryEngine::SyncUpdateServiceCallResult(const ServiceCallResult& result) {
  return Recorded(ApiOperation::ApiUpdateServiceCallResult, [&]() -> SDKStatus {
    // Validation runs inside Recorded, so invalid input is recorded as a failed call too.
    if (!result.CalledInstance) return Fail(Invalid("the called instance is missing"));
    if (result.RetStatus.empty()) return Fail(Invalid("the call's status is missing"));
    return ReportStatToChain(plugins_.Reporters, ServiceStat, std::any(result));
  });
}

SDKResult<InstanceRegisterResponse> DiscoveryEngine::SyncRegister(InstanceRegisterRequest request) {
  if (!plugins_.Connector || !register_states_) return Fail(NotInitialized());
  // Input is checked inside the recorded call; network failures and server exceptions are retried
  // with the request's time-out and retry count.
  auto result = Recorded(ApiOperation::ApiRegister, [&]() -> SDKResult<InstanceRegisterResponse> {
    if (auto st = CheckRegister(request); !st.ok()) return Fail(st.error());
    ControlParam param;
    BuildControlParam(request.Timeout, request.RetryCount, *configuration_, param);
    const ServiceKey key{request.Namespace, request.Service};
    return RetrySyncCall<InstanceRegisterResponse>(
        "register", key, param, [&] { return plugins_.Connector->RegisterInstance(request, {}); }, StopToken());
  });
  if (!result.ok()) return result;
  // A caller-given InstanceId wins; otherwise the ID from the server is kept for later heartbeats
  // and re-registrations.
  if (!request.InstanceId && !result->InstanceID.empty()) request.InstanceId = result->InstanceID;
  // The closures each hold their own copy of the connector pointer, not the engine's member.
  std::shared_ptr<ServerConnector> connector = plugins_.Connector;
  register_states_->Put(
      request, [connector](const InstanceHeartbeatRequest& r) { return connector->Heartbeat(r); },
      [connector](const InstanceRegisterRequest& r, const std::map<std::string, std::string>& header) {
        return StatusOf(connector->RegisterInstance(r, header));
      });
  return result;
}

// Shared by deregister and heartbeat. The status call is wrapped as SDKResult<bool> because
// RetrySyncCall needs a value type.
SDKStatus DiscoveryEngine::CallForInstance(const char* name, ApiOperation operation,
                                           const InstanceDeRegisterRequest& request,
                                           const std::function<SDKStatus()>& call) {
  if (!plugins_.Connector || !register_states_) return Fail(NotInitialized());
  return Recorded(operation, [&]() -> SDKStatus {
    if (auto checked = CheckAddress(request.Namespace, request.Service, request.Host, request.Port); !checked.ok()) {
      return checked;
    }
    if (operation == ApiOperation::ApiDeregister) {
      // Heartbeats stop first: a beat racing the deregistration must not bring the instance back.
      register_states_->Remove(
          RegisterStateManager::KeyOf(request.Namespace, request.Service, request.Host, request.Port));
    }
    ControlParam param;
    auto timeout = request.Timeout;
    auto retry_count = request.RetryCount;
    BuildControlParam(timeout, retry_count, *configuration_, param);
    return StatusOf(RetrySyncCall<bool>(
        name, ServiceKey{request.Namespace, request.Service}, param,
        [&]() -> SDKResult<bool> {
          if (auto done = call(); !done.ok()) return Fail(done.error());
          return true;
        },
        StopToken()));
  });
}

SDKStatus DiscoveryEngine::SyncDeregister(InstanceDeRegisterRequest request) {
  // The lambda captures the by-value parameter, which lives until CallForInstance returns.
  return CallForInstance("deregister", ApiOperation::ApiDeregister, request,
                         [&] { return plugins_.Connector->DeregisterInstance(request); });
}

SDKStatus DiscoveryEngine::SyncHeartbeat(InstanceHeartbeatRequest request) {
  return CallForInstance("heartbeat", ApiOperation::ApiHeartbeat, request,
                         [&] { return plugins_.Connector->Heartbeat(request); });
}

SDKResult<std::shared_ptr<InstanceEventQueue>> DiscoveryEngine::WatchService(const ServiceKey& service) {
  if (!subscriptions_ || !plugins_.Registry) return Fail(NotInitialized());
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  // The queue is subscribed before the registry watch and the load, so a failed load below returns
  // an error after the subscription already exists.
  auto queue = subscriptions_->Watch(service);
  const ServiceEventKey key{service, EventInstances};
  plugins_.Registry->WatchService(key);
  // Starts a load only when the registry has no initialized instances for the service.
  if (!plugins_.Registry->GetInstances(service, false, true)->IsInitialized()) {
    if (auto loaded = plugins_.Registry->LoadInstances(service); !loaded.ok()) return Fail(loaded.error());
  }
  return queue;
}

SDKResult<WatchAllInstancesResponse> DiscoveryEngine::WatchAllInstances(const WatchAllInstancesRequest& request) {
  if (!watch_engine_) return Fail(NotInitialized());
  return watch_engine_->WatchAllInstances(request);
}

SDKResult<WatchAllServicesResponse> DiscoveryEngine::WatchAllServices(const WatchAllServicesRequest& request) {
  if (!watch_engine_) return Fail(NotInitialized());
  return watch_engine_->WatchAllServices(request);
}

SDKStatus DiscoveryEngine::OnServiceEvent(const PluginEvent& event) {
  // Events that carry no ServiceEventObject are ignored, and the handler succeeds.
  const auto* object = std::any_cast<ServiceEventObject>(&event.EventObject);
  if (object == nullptr) return {};
  // A value of any other type becomes null, so a first or last event compares against nothing.
  auto value_of = [](const std::any& value) -> std::shared_ptr<const RegistryValue> {
    const auto* held = std::any_cast<std::shared_ptr<const RegistryValue>>(&value);
    return held ? *held : nullptr;
  };
  const auto old_value = value_of(object->OldValue);
  const auto new_value = value_of(object->NewValue);
  if (object->SvcEventKey.Type == EventInstances && subscriptions_) {
    // Either side is null when the value is absent or not a ServiceInstances. The diff helpers
    // receive the raw pointers as they are.
    const auto* before = dynamic_cast<const ServiceInstances*>(old_value.get());
    const auto* after = dynamic_cast<const ServiceInstances*>(new_value.get());
    InstanceEvent changes{object->SvcEventKey.ServiceKey, CheckAddInstances(before, after),
                          CheckUpdateInstances(before, after), CheckDeleteInstances(before, after)};
    (void)subscriptions_->Offer(changes);
  }
  // The watch engine gets every event type, not only instance events; the handler always reports
  // success.
  if (watch_engine_) watch_engine_->OnServiceEvent(object->SvcEventKey, new_value);
  return {};
}

}  // namespace corvane
