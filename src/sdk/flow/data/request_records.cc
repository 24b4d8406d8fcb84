/*
 * Fills, clears and pools the engine's per-call records. Each InitBy* function first clears the
 * record, then Target sets the destination, the operation and a success outcome. After that come
 * the fields of the particular API, its triggers and, where a configuration is passed, its control
 * parameters. Each record type has one static pool. The instances record also has a per-thread
 * spare that is tried before its pool. Finish turns a call's error and duration into its reported
 * outcome, and BuildInstancesResponse turns an instance list plus the chosen instances into the
 * public answer.
 */
#include "sdk/flow/data/request_records.h"

#include <algorithm>
#include <utility>

#include "corvane/config/consumer_config.h"
#include "corvane/config/global_config.h"
#include "sdk/contracts/manager.h"

namespace corvane {
namespace {

// Delays are reported in buckets of kDelayStep, capped at kMaxDelayRange.
constexpr std::chrono::milliseconds kDelayStep{50};
constexpr std::chrono::milliseconds kMaxDelayRange{200};

// A function-local static, so each record type gets one pool, created on its first use and shared
// by all threads.
template <typename T>
RecordPool<T>& PoolOf() {
  static RecordPool<T> pool;
  return pool;
}

template <typename T>
std::unique_ptr<T> TakeOrMake() {
  // Put clears a record before storing it, so a pooled record needs no reset here.
  if (auto record = PoolOf<T>().Get()) return record;
  return std::make_unique<T>();
}

// Sets the routing triggers: the destination's always, the source's only for a fully named source.
void SetRouteTriggers(CommonInstancesRequest& record, const std::optional<ServiceInfo>& source) {
  // Destination routing is always awaited. Source routing is awaited only when both namespace and
  // service are non-empty, yet the source is copied into RouteInfo even when only partly named.
  record.Trigger.EnableDstRoute = true;
  if (source && !source->Namespace.empty() && !source->Service.empty()) {
    record.HasSrcService = true;
    record.SrcService = ServiceKey{source->Namespace, source->Service};
    record.Trigger.EnableSrcRoute = true;
  }
  record.RouteInfo.SourceService = source;
}

void Target(CommonInstancesRequest& record, std::uint64_t flow_id, const std::string& ns, const std::string& service,
            ApiOperation operation) {
  // Both DstService and RouteInfo.DestService are set, so the two always agree. The outcome starts
  // as success, so only a failure has to be recorded later, by Finish.
  record.FlowID = flow_id;
  record.DstService.Namespace = ns;
  record.DstService.Service = service;
  record.RouteInfo.DestService.Namespace = ns;
  record.RouteInfo.DestService.Service = service;
  record.CallResult.APICall = operation;
  record.CallResult.SetSuccess();
}

}  // namespace

std::string_view ApiOperationName(ApiOperation operation) {
  switch (operation) {
    case ApiOperation::ApiGetOneInstance:
      return "Consumer::GetOneInstance";
    case ApiOperation::ApiGetInstances:
      return "Consumer::GetInstances";
    case ApiOperation::ApiGetRouteRule:
      return "Consumer::GetRouteRule";
    case ApiOperation::ApiRegister:
      return "Provider::Register";
    case ApiOperation::ApiDeregister:
      return "Provider::Deregister";
    case ApiOperation::ApiHeartbeat:
      return "Provider::Heartbeat";
    case ApiOperation::ApiGetQuota:
      return "Limit::GetQuota";
    case ApiOperation::ApiGetAllInstances:
      return "Consumer::GetAllInstances";
    case ApiOperation::ApiUpdateServiceCallResult:
      return "Consumer::UpdateServiceCallResult";
    case ApiOperation::ApiGetServices:
      return "Consumer::GetServices";
    case ApiOperation::ApiInitCalleeServices:
      return "Consumer::InitCalleeServices";
    case ApiOperation::ApiProcessRouters:
      return "Router::ProcessRouters";
    case ApiOperation::ApiProcessLoadBalance:
      return "Router::ProcessLoadBalance";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to ApiOperation.
  return "";
}

void APICallResult::Finish(const SDKErrorPtr& error, std::chrono::nanoseconds delay) {
  // An error gives "fail" with the error's code; no error gives "success" with ErrCodeSuccess.
  if (error) {
    RetStatus = "fail";
    RetCode = error->ErrorCode();
  } else {
    SetSuccess();
  }
  Delay = delay;
  // duration_cast truncates, then whole steps are counted. For example, 130 ms gives 2 steps and a
  // range of 100 ms; 730 ms gives 14 steps, which is 700 ms, capped to 200 ms; 49.9 ms gives 0
  // steps.
  const auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(delay) / kDelayStep;
  DelayRange = std::min(kDelayStep * steps, kMaxDelayRange);
}

// Field by field rather than from a fresh record: building and assigning a
// whole record on every call cost more than the look-up it serves, and cleared
// strings keep their buffers, so long service names are not allocated again.
// A field added to the record must be reset here too.
void CommonInstancesRequest::Clear() {
  FlowID = 0;
  DstService.Namespace.clear();
  DstService.Service.clear();
  SrcService.Namespace.clear();
  SrcService.Service.clear();
  // NotifyTrigger holds only flags, so assigning a fresh one is cheap.
  Trigger = NotifyTrigger();
  HasSrcService = false;
  DoLoadBalance = false;
  RouteInfo.SourceService.reset();
  RouteInfo.DestService.Service.clear();
  RouteInfo.DestService.Namespace.clear();
  RouteInfo.DestService.Metadata.clear();
  RouteInfo.DestMetadata.clear();
  RouteInfo.Canary.clear();
  RouteInfo.EnableFailOverDefaultMeta = false;
  RouteInfo.FailOverDefaultMeta.clear();
  RouteInfo.IncludeCircuitBreakInstances = false;
  RouteInfo.SourceRouteRule.reset();
  RouteInfo.DestRouteRule.reset();
  // Switches are set back to true, but their keys stay. The map therefore keeps the routers listed
  // when the record was first made.
  for (auto& [name, enabled] : RouteInfo.ChainEnable) enabled = true;
  DstInstances.reset();
  Criteria.HashKey.clear();
  Criteria.HashValue = 0;
  Criteria.IgnoreHalfOpen = false;
  Criteria.Cluster.reset();
  Criteria.ReplicateInfo.Count = 0;
  Criteria.ReplicateInfo.Nodes.clear();
  FetchAll = false;
  SkipRouteFilter = false;
  ControlParam = corvane::ControlParam();
  CallResult.APICall = ApiOperation::ApiGetOneInstance;
  CallResult.RetCode = ErrCodeSuccess;
  CallResult.RetStatus.clear();
  CallResult.Delay = {};
  CallResult.DelayRange = {};
  Response.ServiceInfo.Service.clear();
  Response.ServiceInfo.Namespace.clear();
  Response.ServiceInfo.Metadata.clear();
  Response.FlowID = 0;
  Response.TotalWeight = 0;
  Response.Revision.clear();
  Response.HashValue = 0;
  Response.Instances.clear();
  Response.NotExists = false;
  Response.Cluster.reset();
  LbPolicy.clear();
  Routers.clear();
}

// One cleared record per thread, ahead of the shared pool: a thread that makes
// one call after another takes and returns it without the pool's lock.
thread_local std::unique_ptr<CommonInstancesRequest> t_spare_instances_request;

std::unique_ptr<CommonInstancesRequest> PoolGetCommonInstancesRequest(const Supplier* plugins) {
  // Tries the thread's spare first, then the shared pool, then makes a new record. Only a new
  // record gets router switches. A record made with null `plugins` has an empty switch map, and
  // that map stays empty each time the record is reused.
  if (t_spare_instances_request) return std::move(t_spare_instances_request);
  if (auto record = PoolOf<CommonInstancesRequest>().Get()) return record;
  auto record = std::make_unique<CommonInstancesRequest>();
  if (plugins != nullptr) {
    for (const auto& name : plugins->GetPluginsByType(TypeServiceRouter)) record->RouteInfo.ChainEnable[name] = true;
  }
  return record;
}

void PoolPutCommonInstancesRequest(std::unique_ptr<CommonInstancesRequest> request) {
  // The record becomes this thread's spare only if the thread has none. Otherwise it goes to the
  // shared pool, whose Put clears it, and ignores null.
  if (request && !t_spare_instances_request) {
    request->Clear();
    t_spare_instances_request = std::move(request);
    return;
  }
  PoolOf<CommonInstancesRequest>().Put(std::move(request));
}
// These record types use only the shared pool, with no per-thread spare, and their Clear assigns a
// fresh record.
std::unique_ptr<CommonRuleRequest> PoolGetCommonRuleRequest() { return TakeOrMake<CommonRuleRequest>(); }
void PoolPutCommonRuleRequest(std::unique_ptr<CommonRuleRequest> request) {
  PoolOf<CommonRuleRequest>().Put(std::move(request));
}
std::unique_ptr<ServicesRequest> PoolGetServicesRequest() { return TakeOrMake<ServicesRequest>(); }
void PoolPutServicesRequest(std::unique_ptr<ServicesRequest> request) {
  PoolOf<ServicesRequest>().Put(std::move(request));
}
std::unique_ptr<CommonRateLimitRequest> PoolGetCommonRateLimitRequest() { return TakeOrMake<CommonRateLimitRequest>(); }
void PoolPutCommonRateLimitRequest(std::unique_ptr<CommonRateLimitRequest> request) {
  PoolOf<CommonRateLimitRequest>().Put(std::move(request));
}
std::unique_ptr<CommonServiceCallResultRequest> PoolGetCommonServiceCallResultRequest() {
  return TakeOrMake<CommonServiceCallResultRequest>();
}
void PoolPutCommonServiceCallResultRequest(std::unique_ptr<CommonServiceCallResultRequest> request) {
  PoolOf<CommonServiceCallResultRequest>().Put(std::move(request));
}

void BuildControlParam(std::optional<std::chrono::nanoseconds>& timeout, std::optional<int>& retry_count,
                       const Configuration& config, ControlParam& param) {
  const auto& api = config.GetGlobal().GetAPI();
  // Because the optionals are references, a missing value is filled from the configuration and the
  // caller sees the value that was chosen. After these two lines both optionals hold a value, so
  // the dereferences below are valid.
  if (!timeout) timeout = api.GetTimeout();
  if (!retry_count) retry_count = api.GetMaxRetryTimes();
  param.Timeout = *timeout;
  param.MaxRetry = *retry_count;
  param.RetryInterval = api.GetRetryInterval();
}

void InitByGetOneRequest(CommonInstancesRequest& record, GetOneInstanceRequest& request, const Configuration& config) {
  // Runs the const overload, then copies the time-out and retry count it chose back into the
  // caller's request. The const overload itself works on local copies made at 627 and 628.
  InitByGetOneRequest(record, std::as_const(request), config);
  request.Timeout = record.ControlParam.Timeout;
  request.RetryCount = record.ControlParam.MaxRetry;
}

void InitByGetOneRequest(CommonInstancesRequest& record, const GetOneInstanceRequest& request,
                         const Configuration& config) {
  record.Clear();
  Target(record, request.FlowID, request.Namespace, request.Service, ApiOperation::ApiGetOneInstance);
  // Only get-one and process-load-balance set DoLoadBalance; get-multi and get-all return without
  // choosing.
  record.DoLoadBalance = true;
  record.Trigger.EnableDstInstances = true;
  SetRouteTriggers(record, request.SourceService);
  record.RouteInfo.DestMetadata = request.Metadata;
  record.RouteInfo.Canary = request.Canary;
  record.RouteInfo.EnableFailOverDefaultMeta = request.EnableFailOverDefaultMeta;
  record.RouteInfo.FailOverDefaultMeta = request.FailOverDefaultMeta;
  record.RouteInfo.IncludeCircuitBreakInstances = request.IncludeCircuitBreakInstances;
  record.Criteria.HashKey = request.HashKey;
  record.Criteria.HashValue = request.HashValue;
  record.Criteria.ReplicateInfo.Count = request.ReplicateCount;
  record.LbPolicy = request.LbPolicy;
  auto timeout = request.Timeout;
  auto retry_count = request.RetryCount;
  BuildControlParam(timeout, retry_count, config, record.ControlParam);
}

void InitByGetMultiRequest(CommonInstancesRequest& record, GetInstancesRequest& request, const Configuration& config) {
  record.Clear();
  Target(record, request.FlowID, request.Namespace, request.Service, ApiOperation::ApiGetInstances);
  record.Trigger.EnableDstInstances = true;
  SetRouteTriggers(record, request.SourceService);
  record.RouteInfo.DestMetadata = request.Metadata;
  record.RouteInfo.Canary = request.Canary;
  record.SkipRouteFilter = request.SkipRouteFilter;
  // Passes the request's own fields, so the chosen values are written straight back into the
  // caller's request.
  BuildControlParam(request.Timeout, request.RetryCount, config, record.ControlParam);
}

void InitByGetAllRequest(CommonInstancesRequest& record, GetAllInstancesRequest& request, const Configuration& config) {
  record.Clear();
  Target(record, request.FlowID, request.Namespace, request.Service, ApiOperation::ApiGetAllInstances);
  record.Trigger.EnableDstInstances = true;
  // SetRouteTriggers is not called here, so only the instances are awaited and no routing data.
  record.FetchAll = true;
  BuildControlParam(request.Timeout, request.RetryCount, config, record.ControlParam);
}

void InitByProcessRoutersRequest(CommonInstancesRequest& record, const ProcessRoutersRequest& request) {
  record.Clear();
  // Null DstInstances gives an empty namespace and service; the flow id is always 0 here.
  const ServiceInstances* instances = request.DstInstances.get();
  Target(record, 0, instances ? instances->GetNamespace() : "", instances ? instances->GetService() : "",
         ApiOperation::ApiProcessRouters);
  // The caller supplies the instances, so EnableDstInstances stays false. Only destination
  // routing, and source routing when the source is fully named, are awaited.
  record.DstInstances = request.DstInstances;
  SetRouteTriggers(record, request.SourceService);
  record.Routers = request.Routers;
}

void InitByProcessLoadBalanceRequest(CommonInstancesRequest& record, const ProcessLoadBalanceRequest& request,
                                     const Configuration& config) {
  record.Clear();
  const ServiceInstances* instances = request.DstInstances.get();
  Target(record, 0, instances ? instances->GetNamespace() : "", instances ? instances->GetService() : "",
         ApiOperation::ApiProcessLoadBalance);
  record.DoLoadBalance = true;
  record.DstInstances = request.DstInstances;
  record.Criteria.HashKey = request.HashKey;
  record.Criteria.ReplicateInfo.Count = request.ReplicateCount;
  // An empty policy falls back to the configured load balancer type.
  record.LbPolicy = request.LbPolicy.empty() ? config.GetConsumer().GetLoadbalancer().GetType() : request.LbPolicy;
  // The caller's cluster wins. Otherwise a new cluster is built over all the instances, and with
  // neither a cluster nor instances, Criteria.Cluster stays empty.
  if (request.Cluster) {
    record.Criteria.Cluster = request.Cluster;
  } else if (instances != nullptr) {
    record.Criteria.Cluster = NewCluster(SvcClusters::Of(*instances), nullptr);
  }
}

void RefreshByRedirect(CommonInstancesRequest& record, const ServiceKey& service) {
  // The instances and destination rule fetched for the old service are dropped, and both triggers
  // are re-armed so the next pass fetches them for `service`. Source fields are left unchanged.
  record.DstService = service;
  record.RouteInfo.DestService.Namespace = service.Namespace;
  record.RouteInfo.DestService.Service = service.Service;
  record.DstInstances = nullptr;
  record.RouteInfo.DestRouteRule = nullptr;
  record.Trigger.EnableDstInstances = true;
  record.Trigger.EnableDstRoute = true;
}

InstancesResponse BuildInstancesResponse(const ServiceKey& service, ClusterPtr cluster,
                                         const ServiceInstances& instances, std::vector<InstancePtr> chosen) {
  InstancesResponse response;
  // The name comes from the key and the metadata from the instance list.
  response.ServiceInfo = ServiceInfo{service.Service, service.Namespace, instances.GetMetadata()};
  // Shared clusters are never reused and never written.
  if (cluster && cluster->Reuse) cluster->Reuse = false;
  response.Cluster = std::move(cluster);
  response.TotalWeight = instances.GetTotalWeight();
  // Instances holds only `chosen`, while TotalWeight, revision and hash describe the whole list.
  // For example, one instance chosen from a list weighing 300 in total still reports 300.
  response.Instances = std::move(chosen);
  response.Revision = instances.GetRevision();
  response.HashValue = instances.GetHashValue();
  response.NotExists = instances.IsNotExists();
  return response;
}

}  // namespace corvane
