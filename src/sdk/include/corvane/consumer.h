/// @file
/// The consumer side of the client library: finding the instances of a
/// service, reporting how calls to them went, and following their changes.
///
/// @code
/// auto consumer = NewConsumerAPIByConfig(config);
/// auto one = (*consumer)->GetOneInstance({.Service = "orders", .Namespace = "Production"});
/// ... call (*one)->GetHost():(*one)->GetPort() ...
/// (*consumer)->UpdateServiceCallResult({.CalledInstance = *one, .Method = "/pay",
///                                       .RetStatus = "success", .RetCode = 0, .Delay = elapsed});
///
/// // Changes as they happen:
/// auto watch = (*consumer)->WatchAllInstances({.Namespace = "Production", .Service = "orders",
///     .Mode = WatchModeNotify, .Listener = [](const InstancesResult& now) { ... }});
/// ...
/// watch->CancelWatch();
/// @endcode
///
/// Every call waits for data the client does not hold yet for at most the
/// request's time-out (global.api.timeout when absent), trying again up to its
/// retry count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/export.h"
#include "corvane/instance.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"

namespace corvane {

class SDKContext;
class Configuration;

/// What GetOneInstance looks up: one instance of a service, chosen by the routers and then the load balancer.
struct CORVANE_EXPORT GetOneInstanceRequest {
  /// The caller's number for this call; the result carries it back.
  std::uint64_t FlowID = 0;
  /// The service's name.
  std::string Service{};
  /// The service's namespace.
  std::string Namespace{};
  /// Metadata the chosen instance must carry (the metadata router).
  std::map<std::string, std::string> Metadata{};
  /// When no instance carries Metadata, fall back to instances carrying FailOverDefaultMeta.
  bool EnableFailOverDefaultMeta = false;
  /// The metadata of the fallback; used with EnableFailOverDefaultMeta.
  std::map<std::string, std::string> FailOverDefaultMeta{};
  /// The key a hashing load balancer (ring hash, maglev ...) picks by.
  std::string HashKey{};
  /// A hash already computed by the caller, used instead of hashing HashKey.
  std::uint64_t HashValue = 0;
  /// The calling service, for routing rules that match the caller.
  std::optional<ServiceInfo> SourceService{};
  /// Call arguments routing rules may match (headers, query parameters ...).
  std::map<std::string, std::string> Arguments{};
  /// How long the call may wait for data the client does not hold yet; global.api.timeout when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
  /// How many further instances a hashing load balancer returns beside the chosen one.
  int ReplicateCount = 0;
  /// The load balancer to use by name; consumer.loadbalancer.type when empty.
  std::string LbPolicy{};
  /// The canary label the call carries, for services that route canary traffic apart.
  std::string Canary{};
  /// Keep instances whose circuit breaker is open among the candidates.
  bool IncludeCircuitBreakInstances = false;
};

/// What GetInstances looks up: the instances of a service the routers leave.
struct CORVANE_EXPORT GetInstancesRequest {
  /// The caller's number for this call; the result carries it back.
  std::uint64_t FlowID = 0;
  /// The service's name.
  std::string Service{};
  /// The service's namespace.
  std::string Namespace{};
  /// Metadata the instances must carry (the metadata router).
  std::map<std::string, std::string> Metadata{};
  /// The calling service, for routing rules that match the caller.
  std::optional<ServiceInfo> SourceService{};
  /// Return every instance, as if no router ran.
  bool SkipRouteFilter = false;
  /// How long the call may wait for data the client does not hold yet; global.api.timeout when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
  /// The canary label the call carries, for services that route canary traffic apart.
  std::string Canary{};
};

/// What GetAllInstances looks up: every instance of a service, unrouted.
struct CORVANE_EXPORT GetAllInstancesRequest {
  /// The caller's number for this call; the result carries it back.
  std::uint64_t FlowID = 0;
  /// The service's name.
  std::string Service{};
  /// The service's namespace.
  std::string Namespace{};
  /// How long the call may wait for data the client does not hold yet; global.api.timeout when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
};

/// A service's instances as a call sees them.
struct CORVANE_EXPORT InstancesResult {
  /// The service the instances belong to.
  corvane::ServiceInfo ServiceInfo{};
  /// The request's FlowID.
  std::uint64_t FlowID = 0;
  /// The sum of the instances' weights.
  std::uint64_t TotalWeight = 0;
  /// The revision of the service's instances the server last sent.
  std::string Revision{};
  /// A hash of the instances; watches in long-pull mode compare it with their WaitIndex.
  std::uint64_t HashValue = 0;
  /// The instances.
  std::vector<InstancePtr> Instances{};
  /// True when the server does not know the service.
  bool NotExists = false;
};

/// The services the discovery server lists (all of a namespace, or all).
struct CORVANE_EXPORT GetServicesRequest {
  std::string Namespace{};  ///< empty: every namespace
  /// How long the call may wait for data the client does not hold yet; global.api.timeout when absent.
  std::optional<std::chrono::nanoseconds> Timeout{};
  /// How many times the call is tried again; global.api.maxRetryTimes when absent.
  std::optional<int> RetryCount{};
};

/// The services GetServices and WatchAllServices report.
struct CORVANE_EXPORT ServicesResult {
  /// The revision of the list the server last sent.
  std::string Revision{};
  /// The services.
  std::vector<ServiceInfo> Services{};
};

/// The RetStatus of a successful call.
inline constexpr const char* kRetStatusSuccess = "success";

/// The outcome of one call to a service instance.
struct CORVANE_EXPORT ServiceCallResult {
  /// The instance that was called (from GetOneInstance or GetInstances).
  InstancePtr CalledInstance{};
  /// The method or path called, a label of the call statistics.
  std::string Method{};
  std::string RetStatus{};  ///< "success" for a success
  /// The call's own result code.
  std::optional<std::int32_t> RetCode{};
  /// How long the call took.
  std::optional<std::chrono::nanoseconds> Delay{};
  /// The address actually called, when it differs from the instance's host.
  std::string CalledIP{};
  /// The routing rule that chose the instance, if any.
  std::string RuleName{};
  /// The calling service.
  std::optional<ServiceInfo> SourceService{};
};

/// How a watch answers: at once and then through its listener, or by waiting for a change.
enum WatchMode : int { WatchModeLongPull = 0, WatchModeNotify = 1 };

/// What WatchAllInstances follows: every instance of one service.
struct CORVANE_EXPORT WatchAllInstancesRequest {
  /// The service's namespace.
  std::string Namespace{};
  /// The service's name.
  std::string Service{};
  /// Notify: answer at once, then call Listener on every change. Long pull: wait for a change.
  WatchMode Mode = WatchModeNotify;
  /// Notify mode: called with the new instances after every later change, on the library's threads.
  std::function<void(const InstancesResult&)> Listener{};
  /// Long-pull mode: return once the instances' hash differs from WaitIndex, or after WaitTime.
  std::uint64_t WaitIndex = 0;
  /// Long-pull mode: the longest wait.
  std::chrono::nanoseconds WaitTime{};
};

/// The answer of WatchAllInstances.
struct CORVANE_EXPORT WatchAllInstancesResponse {
  /// The watch's number within the client context.
  std::uint64_t WatchId = 0;
  InstancesResult Instances;            ///< the current instances (long pull: the latest after the wait)
  std::function<void()> CancelWatch{};  ///< notify mode; safe to call more than once; keeps the context alive
};

/// What WatchAllServices follows: the services of a namespace (every namespace when empty).
struct CORVANE_EXPORT WatchAllServicesRequest {
  /// The namespace; every namespace when empty.
  std::string Namespace{};
  /// Notify: answer at once, then call Listener on every change. Long pull: wait for a change.
  WatchMode Mode = WatchModeNotify;
  /// Notify mode: called with the new list after every later change, on the library's threads.
  std::function<void(const ServicesResult&)> Listener{};
  /// Long-pull mode: return once the list's hash differs from this value.
  std::uint64_t WaitIndex = 0;
  /// Long-pull mode: the longest wait.
  std::chrono::nanoseconds WaitTime{};
};

/// The answer of WatchAllServices.
struct CORVANE_EXPORT WatchAllServicesResponse {
  /// The watch's number within the client context.
  std::uint64_t WatchId = 0;
  /// The current services (long pull: the latest after the wait).
  ServicesResult Services;
  /// Notify mode: ends the watch; safe to call more than once; keeps the context alive.
  std::function<void()> CancelWatch{};
};

/// What changed in a watched service's instances.
struct CORVANE_EXPORT InstanceEvent {
  /// The watched service.
  ServiceKey Service;
  /// Instances that appeared.
  std::vector<InstancePtr> Added{};
  std::vector<std::pair<InstancePtr, InstancePtr>> Updated{};  ///< (before, after)
  /// Instances that went away.
  std::vector<InstancePtr> Deleted{};
};

/// The events of one watched service, 64 at most; the oldest are kept when full.
class CORVANE_EXPORT InstanceEventQueue {
 public:
  virtual ~InstanceEventQueue() = default;
  /// The next event; nothing once `timeout` passes or the context is destroyed.
  virtual std::optional<InstanceEvent> Next(std::chrono::nanoseconds timeout) = 0;
};

/// Finding, following and reporting on the instances of services.
///
/// Made by NewConsumerAPIByConfig or NewConsumerAPIByContext; every call is thread-safe and
/// uses the client context the object holds.
class CORVANE_EXPORT ConsumerAPI {
 public:
  /// An API object over a running client context; NewConsumerAPIByContext makes one.
  explicit ConsumerAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  /// One instance chosen by the routers and the load balancer.
  SDKResult<InstancePtr> GetOneInstance(const GetOneInstanceRequest& request);
  /// The instances the routers leave.
  SDKResult<InstancesResult> GetInstances(const GetInstancesRequest& request);
  /// Every instance, unrouted.
  SDKResult<InstancesResult> GetAllInstances(const GetAllInstancesRequest& request);
  /// The services the discovery server lists for the request's namespace (all when empty).
  SDKResult<ServicesResult> GetServices(const GetServicesRequest& request);
  /// Counts the call into the "upstream_rq_*" metric series.
  SDKStatus UpdateServiceCallResult(const ServiceCallResult& result);

  /// Follows every instance of a service; see WatchAllInstancesRequest for the two modes.
  SDKResult<WatchAllInstancesResponse> WatchAllInstances(const WatchAllInstancesRequest& request);
  /// Follows the services of a namespace; see WatchAllServicesRequest for the two modes.
  SDKResult<WatchAllServicesResponse> WatchAllServices(const WatchAllServicesRequest& request);
  /// A queue of the service's instance changes from now on.
  SDKResult<std::shared_ptr<InstanceEventQueue>> WatchService(const ServiceKey& service);

  /// The client context the object uses; Destroy() on it stops every task.
  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

/// Builds and starts a client context from `config` and a consumer API over it; the error tells why the context could
/// not start.
CORVANE_EXPORT SDKResult<std::unique_ptr<ConsumerAPI>> NewConsumerAPIByConfig(std::shared_ptr<Configuration> config);
/// A consumer API over a context that already runs (shared with other API objects).
CORVANE_EXPORT std::unique_ptr<ConsumerAPI> NewConsumerAPIByContext(std::shared_ptr<SDKContext> context);

}  // namespace corvane
