// The engine's internal records of one discovery-style call: what data the
// call waits for (triggers), its time-out and retries, its routing and
// load-balancing input, and the outcome it reports. Records are pooled and
// cleared between calls; a cleared record keeps its router switch map.
//
//   auto request = PoolGetCommonInstancesRequest(plugins);
//   InitByGetOneRequest(*request, caller_request, config);
//   ... engine.SyncGetResources(*request) ...
//   PoolPutCommonInstancesRequest(std::move(request));
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/configuration.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/flow/data/instance_requests.h"
#include "sdk/model/service_values.h"

namespace corvane {

class Supplier;
class ServiceRouter;

// The API operation a record serves, by its statistics name.
enum class ApiOperation : int {
  ApiGetOneInstance = 0,
  ApiGetInstances = 1,
  ApiGetRouteRule = 2,
  ApiRegister = 3,
  ApiDeregister = 4,
  ApiHeartbeat = 5,
  ApiGetQuota = 6,
  ApiGetAllInstances = 7,
  ApiUpdateServiceCallResult = 8,
  ApiGetServices = 9,
  ApiInitCalleeServices = 10,
  ApiProcessRouters = 11,
  ApiProcessLoadBalance = 12,
};

// "Consumer::GetOneInstance", ... "Router::ProcessLoadBalance"; empty for other values.
std::string_view ApiOperationName(ApiOperation operation);

struct ControlParam {
  std::chrono::nanoseconds Timeout{};
  int MaxRetry = 0;
  std::chrono::nanoseconds RetryInterval{};
};

// Which registry data a call still waits for.
struct NotifyTrigger {
  bool EnableDstInstances = false;
  bool EnableDstRoute = false;
  bool EnableSrcRoute = false;
  bool EnableDstRateLimit = false;
  bool EnableServices = false;

  bool Any() const {
    return EnableDstInstances || EnableDstRoute || EnableSrcRoute || EnableDstRateLimit || EnableServices;
  }
};

struct APICallResult {
  ApiOperation APICall = ApiOperation::ApiGetOneInstance;
  ErrCode RetCode = ErrCodeSuccess;
  std::string RetStatus;  // "success" or "fail"
  std::chrono::nanoseconds Delay{};
  std::chrono::milliseconds DelayRange{};  // the delay in 50 ms steps, at most 200 ms

  void SetSuccess() {
    RetStatus = "success";
    RetCode = ErrCodeSuccess;
  }
  // Records the outcome and how long the call took.
  void Finish(const SDKErrorPtr& error, std::chrono::nanoseconds delay);
};

// Runs `report` with `call` boxed in a std::any, as statistics reporters take
// it. APICallResult does not fit std::any's inline buffer, so a fresh box
// would cost a heap allocation per API call; each thread refills a box of its
// own instead. A report made while the thread's box is being read (a reporter
// that calls the engine back) gets a fresh box.
template <typename Report>
auto WithBoxedCall(const APICallResult& call, Report&& report) {
  thread_local std::any box{APICallResult()};
  thread_local bool busy = false;
  if (busy) {
    const std::any fresh(call);
    return report(fresh);
  }
  struct Hold {
    Hold() { busy = true; }
    ~Hold() { busy = false; }
  } hold;
  std::any_cast<APICallResult&>(box) = call;
  return report(std::as_const(box));
}

// The routing input of a call.
struct RouteInfo {
  std::optional<ServiceInfo> SourceService;
  ServiceInfo DestService;
  std::map<std::string, std::string> DestMetadata;
  std::string Canary;
  bool EnableFailOverDefaultMeta = false;
  std::map<std::string, std::string> FailOverDefaultMeta;
  bool IncludeCircuitBreakInstances = false;
  ServiceRulePtr SourceRouteRule;
  ServiceRulePtr DestRouteRule;
  // Router name to whether it takes part; every registered router, enabled when cleared.
  std::map<std::string, bool> ChainEnable;
};

// The common head of the rule, service-list and rate-limit records.
struct BaseRequest {
  std::uint64_t FlowID = 0;
  ServiceKey DstService;
  ServiceKey SrcService;
  NotifyTrigger Trigger;
  corvane::ControlParam ControlParam;
  APICallResult CallResult;
};

struct CommonInstancesRequest {
  std::uint64_t FlowID = 0;
  ServiceKey DstService;
  ServiceKey SrcService;
  NotifyTrigger Trigger;
  bool HasSrcService = false;
  bool DoLoadBalance = false;
  corvane::RouteInfo RouteInfo;
  ServiceInstancesPtr DstInstances;
  corvane::Criteria Criteria;
  bool FetchAll = false;
  bool SkipRouteFilter = false;
  corvane::ControlParam ControlParam;
  APICallResult CallResult;
  OneInstanceResponse Response;
  std::string LbPolicy;
  std::vector<std::string> Routers;

  // Back to zero, router switches all enabled; the switch map itself is kept.
  void Clear();
};

struct CommonRuleRequest : BaseRequest {
  EventType RuleType = EventRouting;
  ServiceRulePtr Rule;
  void Clear() { *this = CommonRuleRequest(); }
};

struct ServicesRequest : BaseRequest {
  ServicesValuePtr Services;
  void Clear() { *this = ServicesRequest(); }
};

struct CommonRateLimitRequest : BaseRequest {
  std::map<std::string, std::string> Arguments;
  int Token = 0;
  ServiceRulePtr RateLimitRule;
  void Clear() { *this = CommonRateLimitRequest(); }
};

struct CommonServiceCallResultRequest {
  InstancePtr CalledInstance;
  ErrCode RetCode = ErrCodeSuccess;
  std::chrono::nanoseconds Delay{};
  APICallResult CallResult;
  void Clear() { *this = CommonServiceCallResultRequest(); }
};

// A free list of cleared records.
template <typename T>
class RecordPool {
 public:
  std::unique_ptr<T> Get() {
    MutexLock lock(mu_);
    if (free_.empty()) return nullptr;
    auto record = std::move(free_.back());
    free_.pop_back();
    return record;
  }
  void Put(std::unique_ptr<T> record) {
    if (!record) return;
    record->Clear();
    MutexLock lock(mu_);
    free_.push_back(std::move(record));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<T>> free_ GUARDED_BY(mu_);
};

// A record from the pool; a new one gets a switch for every router `plugins` knows.
std::unique_ptr<CommonInstancesRequest> PoolGetCommonInstancesRequest(const Supplier* plugins);
void PoolPutCommonInstancesRequest(std::unique_ptr<CommonInstancesRequest> request);
std::unique_ptr<CommonRuleRequest> PoolGetCommonRuleRequest();
void PoolPutCommonRuleRequest(std::unique_ptr<CommonRuleRequest> request);
std::unique_ptr<ServicesRequest> PoolGetServicesRequest();
void PoolPutServicesRequest(std::unique_ptr<ServicesRequest> request);
std::unique_ptr<CommonRateLimitRequest> PoolGetCommonRateLimitRequest();
void PoolPutCommonRateLimitRequest(std::unique_ptr<CommonRateLimitRequest> request);
std::unique_ptr<CommonServiceCallResultRequest> PoolGetCommonServiceCallResultRequest();
void PoolPutCommonServiceCallResultRequest(std::unique_ptr<CommonServiceCallResultRequest> request);

// The time-out is the request's own when it has one, else global.api.timeout;
// the retry count likewise with global.api.maxRetryTimes; the interval is always
// global.api.retryInterval. The chosen time-out and retry count are written back.
void BuildControlParam(std::optional<std::chrono::nanoseconds>& timeout, std::optional<int>& retry_count,
                       const Configuration& config, ControlParam& param);

void InitByGetOneRequest(CommonInstancesRequest& record, GetOneInstanceRequest& request, const Configuration& config);
// The same without writing the chosen time-out and retry count back.
void InitByGetOneRequest(CommonInstancesRequest& record, const GetOneInstanceRequest& request,
                         const Configuration& config);
void InitByGetMultiRequest(CommonInstancesRequest& record, GetInstancesRequest& request, const Configuration& config);
void InitByGetAllRequest(CommonInstancesRequest& record, GetAllInstancesRequest& request, const Configuration& config);
void InitByProcessRoutersRequest(CommonInstancesRequest& record, const ProcessRoutersRequest& request);
void InitByProcessLoadBalanceRequest(CommonInstancesRequest& record, const ProcessLoadBalanceRequest& request,
                                     const Configuration& config);

// Re-targets the record at `service` and asks again for its instances and routing.
void RefreshByRedirect(CommonInstancesRequest& record, const ServiceKey& service);

// The public answer over `instances` (all of them, or the one chosen).
InstancesResponse BuildInstancesResponse(const ServiceKey& service, ClusterPtr cluster,
                                         const ServiceInstances& instances, std::vector<InstancePtr> chosen);

}  // namespace corvane
