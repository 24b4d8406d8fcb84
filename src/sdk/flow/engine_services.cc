// The engine's service operations for library callers: rules, service lists,
// call results, registration with heartbeats, and watches.
#include <chrono>

#include "corvane/log.h"
#include "sdk/flow/data/instance_changes.h"
#include "sdk/flow/data/retry_sync_call.h"
#include "sdk/flow/data/sync_resources.h"
#include "sdk/flow/engine.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// The error every operation here returns when the member it needs was never set up.
SDKErrorPtr NotInitialized() { return NewSDKError(ErrCodeInvalidStateError, nullptr, "engine is not initialized"); }

SDKErrorPtr Invalid(std::string_view what) { return NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "{}", what); }

// Fields are checked in order and only the first failure is reported: an empty namespace and an
// empty host yield "namespace is empty". Port 0 or 70000 is rejected; 1 and 65535 pass.
SDKStatus CheckAddress(const std::string& ns, const std::string& service, const std::string& host, int port) {
  if (ns.empty()) return Fail(Invalid("namespace is empty"));
  if (service.empty()) return Fail(Invalid("service is empty"));
  if (host.empty()) return Fail(Invalid("host is empty"));
  if (port <= 0 || port > 65535) return Fail(Invalid("port must lie in 1..65535"));
  return {};
}

// Weight, priority and TTL are checked only when set; an unset field passes. A TTL of 0 is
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

// Keeps only the outcome of a result, dropping its value.
template <typename T>
SDKStatus StatusOf(const SDKResult<T>& result) {
  if (result.ok()) return {};
  return Fail(result.error());
}

}  // namespace

SDKErrorPtr Engine::NotSupported(std::string_view operation) {
  return NewSDKError(ErrCodeInvalidStateError, nullptr, "{} is not supported by this client", operation);
}

// The duration runs from `start` to now. A failure to report is only logged and never changes the
// result of the call being recorded.
void Engine::RecordCall(ApiOperation operation, const SDKErrorPtr& error, Clock::time_point start) {
  APICallResult call;
  call.APICall = operation;
  call.Finish(error, Clock::now() - start);
  if (auto st = SyncReportStat(SDKAPIStat, std::any(call)); !st.ok()) {
    log::Base()->Warnf("fail to report the call {}: {}", ApiOperationName(operation), st.error()->Error());
  }
}

SDKResult<ServiceRulePtr> Engine::SyncGetServiceRule(EventType type, const ServiceKey& service,
                                                     std::optional<std::chrono::nanoseconds> timeout,
                                                     std::optional<int> retry_count) {
  if (!registry_) return Fail(NotInitialized());
  // Only routing and rate-limiting rules are served; any other type is rejected before the
  // registry is touched and before any call is recorded.
  if (type != EventRouting && type != EventRateLimiting) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "service rule of type {} is not supported", type));
  }
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  const auto start = Clock::now();
  auto request = PoolGetCommonRuleRequest();
  request->RuleType = type;
  request->DstService = service;
  // Both rule types are tagged as ApiGetRouteRule, the operation RecordCall also uses below.
  request->CallResult.APICall = ApiOperation::ApiGetRouteRule;
  BuildControlParam(timeout, retry_count, *configuration_, request->ControlParam);
  ResourceSlots slots;
  slots.DstService = service;
  slots.Trigger = &request->Trigger;
  slots.Param = &request->ControlParam;
  // Exactly one trigger and one slot are enabled, so the fetch fills request->Rule with the asked
  // type only.
  if (type == EventRouting) {
    request->Trigger.EnableDstRoute = true;
    slots.DstRoute = &request->Rule;
  } else {
    request->Trigger.EnableDstRateLimit = true;
    slots.DstRateLimit = &request->Rule;
  }
  // The stop token lets Stop end this wait early; the resulting error is recorded like any other.
  auto st = corvane::SyncGetResources(*registry_, slots, StopToken());
  RecordCall(ApiOperation::ApiGetRouteRule, st.ok() ? nullptr : st.error(), start);
  // The rule pointer is taken before the request returns to the pool, because a pooled request may
  // be handed out again.
  ServiceRulePtr rule = request->Rule;
  PoolPutCommonRuleRequest(std::move(request));
  if (!st.ok()) return Fail(st.error());
  return rule;
}

SDKResult<ServicesResult> Engine::SyncGetServices(GetServicesRequest caller) {
  if (!registry_) return Fail(NotInitialized());
  const auto start = Clock::now();
  auto request = PoolGetServicesRequest();
  // An empty service name asks for the namespace's service list rather than one service.
  request->DstService = ServiceKey{caller.Namespace, ""};
  request->Trigger.EnableServices = true;
  request->CallResult.APICall = ApiOperation::ApiGetServices;
  BuildControlParam(caller.Timeout, caller.RetryCount, *configuration_, request->ControlParam);
  ResourceSlots slots;
  slots.DstService = request->DstService;
  slots.Trigger = &request->Trigger;
  slots.Param = &request->ControlParam;
  slots.Services = &request->Services;
  auto st = corvane::SyncGetResources(*registry_, slots, StopToken());
  RecordCall(ApiOperation::ApiGetServices, st.ok() ? nullptr : st.error(), start);
  ServicesValuePtr services = request->Services;
  PoolPutServicesRequest(std::move(request));
  if (!st.ok()) return Fail(st.error());
  // A successful fetch that left no services yields an empty result, not an error.
  if (!services) return ServicesResult{};
  return WatchEngine::ToServicesResult(*services);
}

SDKStatus Engine::InitCalleeService(const ServiceKey& service, std::optional<std::chrono::nanoseconds> timeout) {
  if (!lookup_flow_) return Fail(NotInitialized());
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  const auto start = Clock::now();
  // The full instance look-up runs only to load the callee; the instances are discarded and only
  // the status is returned.
  GetInstancesRequest request{.Service = service.Service, .Namespace = service.Namespace, .Timeout = timeout};
  auto fetched = lookup_flow_->SyncGetInstances(std::move(request));
  RecordCall(ApiOperation::ApiInitCalleeServices, fetched.ok() ? nullptr : fetched.error(), start);
  return StatusOf(fetched);
}

SDKStatus Engine::SyncUpdateServiceCallResult(const ServiceCallResult& result) {
  const auto start = Clock::now();
  // Validation runs inside the timed lambda, so a rejected call result is still recorded as a
  // failed ApiUpdateServiceCallResult.
  auto st = [&]() -> SDKStatus {
    if (!result.CalledInstance) return Fail(Invalid("the called instance is missing"));
    if (result.RetStatus.empty()) return Fail(Invalid("the call's status is missing"));
    return SyncReportStat(ServiceStat, std::any(result));
  }();
  RecordCall(ApiOperation::ApiUpdateServiceCallResult, st.ok() ? nullptr : st.error(), start);
  return st;
}

SDKResult<InstanceRegisterResponse> Engine::SyncRegister(InstanceRegisterRequest request) {
  if (!connector_ || !register_states_) return Fail(NotInitialized());
  const auto start = Clock::now();
  auto result = [&]() -> SDKResult<InstanceRegisterResponse> {
    // A request that fails validation is never sent but is still recorded as a failed
    // registration.
    if (auto st = CheckRegister(request); !st.ok()) return Fail(st.error());
    ControlParam param;
    BuildControlParam(request.Timeout, request.RetryCount, *configuration_, param);
    const ServiceKey key{request.Namespace, request.Service};
    return RetrySyncCall<InstanceRegisterResponse>(
        "register", key, param, [&] { return connector_->RegisterInstance(request, {}); }, StopToken());
  }();
  RecordCall(ApiOperation::ApiRegister, result.ok() ? nullptr : result.error(), start);
  if (!result.ok()) return result;
  // A caller-supplied instance id is kept; otherwise the server's id, if any, is stored so the
  // kept registration carries it.
  if (!request.InstanceId && !result->InstanceID.empty()) request.InstanceId = result->InstanceID;
  // The connector is copied into the callbacks, so each holds its own reference to it.
  std::shared_ptr<ServerConnector> connector = connector_;
  register_states_->Put(
      request, [connector](const InstanceHeartbeatRequest& r) { return connector->Heartbeat(r); },
      [connector](const InstanceRegisterRequest& r, const std::map<std::string, std::string>& header) {
        return StatusOf(connector->RegisterInstance(r, header));
      });
  return result;
}

SDKStatus Engine::CallForInstance(const char* name, ApiOperation operation, const InstanceDeRegisterRequest& request,
                                  const std::function<SDKStatus()>& call) {
  if (!connector_ || !register_states_) return Fail(NotInitialized());
  const auto start = Clock::now();
  auto st = [&]() -> SDKStatus {
    // An invalid address is rejected before anything else, so a bad deregistration neither stops
    // heartbeats nor reaches the server.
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
    // The status call is wrapped as a bool result only so RetrySyncCall can retry it; the bool is
    // then dropped.
    return StatusOf(RetrySyncCall<bool>(
        name, ServiceKey{request.Namespace, request.Service}, param,
        [&]() -> SDKResult<bool> {
          if (auto done = call(); !done.ok()) return Fail(done.error());
          return true;
        },
        StopToken()));
  }();
  RecordCall(operation, st.ok() ? nullptr : st.error(), start);
  return st;
}

SDKStatus Engine::SyncDeregister(InstanceDeRegisterRequest request) {
  // The lambda captures the request by reference; CallForInstance calls it only before it returns,
  // while the request is still alive.
  return CallForInstance("deregister", ApiOperation::ApiDeregister, request,
                         [&] { return connector_->DeregisterInstance(request); });
}

SDKStatus Engine::SyncHeartbeat(InstanceHeartbeatRequest request) {
  return CallForInstance("heartbeat", ApiOperation::ApiHeartbeat, request,
                         [&] { return connector_->Heartbeat(request); });
}

SDKResult<std::shared_ptr<InstanceEventQueue>> Engine::WatchService(const ServiceKey& service) {
  if (!subscriptions_ || !registry_) return Fail(NotInitialized());
  if (service.Namespace.empty() || service.Service.empty()) return Fail(Invalid("namespace and service are required"));
  // The queue is set up before the registry watch and the load, so instance events raised by them
  // can already be offered to it.
  auto queue = subscriptions_->Watch(service);
  const ServiceEventKey key{service, EventInstances};
  registry_->WatchService(key);
  if (!registry_->GetInstances(service, false, true)->IsInitialized()) {
    // Instances are loaded only when the registry does not yet hold initialised data for the
    // service; a load failure is returned instead of the queue.
    if (auto loaded = registry_->LoadInstances(service); !loaded.ok()) return Fail(loaded.error());
  }
  return queue;
}

SDKResult<WatchAllInstancesResponse> Engine::WatchAllInstances(const WatchAllInstancesRequest& request) {
  if (!watch_engine_) return Fail(NotInitialized());
  return watch_engine_->WatchAllInstances(request);
}

SDKResult<WatchAllServicesResponse> Engine::WatchAllServices(const WatchAllServicesRequest& request) {
  if (!watch_engine_) return Fail(NotInitialized());
  return watch_engine_->WatchAllServices(request);
}

SDKStatus Engine::OnServiceEvent(const PluginEvent& event) {
  // Events carrying no ServiceEventObject are ignored and still answer success.
  const auto* object = std::any_cast<ServiceEventObject>(&event.EventObject);
  if (object == nullptr) return {};
  // Yields null when the value is absent or holds another type.
  auto value_of = [](const std::any& value) -> std::shared_ptr<const RegistryValue> {
    const auto* held = std::any_cast<std::shared_ptr<const RegistryValue>>(&value);
    return held ? *held : nullptr;
  };
  const auto old_value = value_of(object->OldValue);
  const auto new_value = value_of(object->NewValue);
  if (object->SvcEventKey.Type == EventInstances && subscriptions_) {
    // A value that is absent or not a ServiceInstances becomes null here, and is passed as null to
    // the change checks.
    const auto* before = dynamic_cast<const ServiceInstances*>(old_value.get());
    const auto* after = dynamic_cast<const ServiceInstances*>(new_value.get());
    InstanceEvent changes{object->SvcEventKey.ServiceKey, CheckAddInstances(before, after),
                          CheckUpdateInstances(before, after), CheckDeleteInstances(before, after)};
    (void)subscriptions_->Offer(changes);
  }
  // Every service event goes to the watch engine, whatever its type, with the new value even when
  // that is null.
  if (watch_engine_) watch_engine_->OnServiceEvent(object->SvcEventKey, new_value);
  return {};
}

}  // namespace corvane
