// The consumer side of the client library: finding the instances of a
// service, reporting how calls to them went, and following their changes.
//
//   auto consumer = NewConsumerAPIByConfig(config);
//   auto one = (*consumer)->GetOneInstance({.Service = "orders", .Namespace = "Production"});
//   ... call (*one)->GetHost():(*one)->GetPort() ...
//   (*consumer)->UpdateServiceCallResult({.CalledInstance = *one, .Method = "/pay",
//                                         .RetStatus = "success", .RetCode = 0, .Delay = elapsed});
//
//   // Changes as they happen:
//   auto watch = (*consumer)->WatchAllInstances({.Namespace = "Production", .Service = "orders",
//       .Mode = WatchModeNotify, .Listener = [](const InstancesResult& now) { ... }});
//   ...
//   watch->CancelWatch();
//
// Every call waits for data the client does not hold yet for at most the
// request's time-out (global.api.timeout when absent), trying again up to its
// retry count.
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

struct CORVANE_EXPORT GetOneInstanceRequest {
  std::uint64_t FlowID = 0;
  std::string Service{};
  std::string Namespace{};
  std::map<std::string, std::string> Metadata{};
  bool EnableFailOverDefaultMeta = false;
  std::map<std::string, std::string> FailOverDefaultMeta{};
  std::string HashKey{};
  std::uint64_t HashValue = 0;
  std::optional<ServiceInfo> SourceService{};
  std::map<std::string, std::string> Arguments{};
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
  int ReplicateCount = 0;
  std::string LbPolicy{};
  std::string Canary{};
  bool IncludeCircuitBreakInstances = false;
};

struct CORVANE_EXPORT GetInstancesRequest {
  std::uint64_t FlowID = 0;
  std::string Service{};
  std::string Namespace{};
  std::map<std::string, std::string> Metadata{};
  std::optional<ServiceInfo> SourceService{};
  bool SkipRouteFilter = false;
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
  std::string Canary{};
};

struct CORVANE_EXPORT GetAllInstancesRequest {
  std::uint64_t FlowID = 0;
  std::string Service{};
  std::string Namespace{};
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
};

// A service's instances as a call sees them.
struct CORVANE_EXPORT InstancesResult {
  corvane::ServiceInfo ServiceInfo{};
  std::uint64_t FlowID = 0;
  std::uint64_t TotalWeight = 0;
  std::string Revision{};
  std::uint64_t HashValue = 0;
  std::vector<InstancePtr> Instances{};
  bool NotExists = false;
};

// The services the discovery server lists (all of a namespace, or all).
struct CORVANE_EXPORT GetServicesRequest {
  std::string Namespace{};  // empty: every namespace
  std::optional<std::chrono::nanoseconds> Timeout{};
  std::optional<int> RetryCount{};
};

struct CORVANE_EXPORT ServicesResult {
  std::string Revision{};
  std::vector<ServiceInfo> Services{};
};

inline constexpr const char* kRetStatusSuccess = "success";

// The outcome of one call to a service instance.
struct CORVANE_EXPORT ServiceCallResult {
  InstancePtr CalledInstance{};
  std::string Method{};
  std::string RetStatus{};  // "success" for a success
  std::optional<std::int32_t> RetCode{};
  std::optional<std::chrono::nanoseconds> Delay{};
  std::string CalledIP{};
  std::string RuleName{};
  std::optional<ServiceInfo> SourceService{};
};

// How a watch answers: at once and then through its listener, or by waiting for a change.
enum WatchMode : int { WatchModeLongPull = 0, WatchModeNotify = 1 };

struct CORVANE_EXPORT WatchAllInstancesRequest {
  std::string Namespace{};
  std::string Service{};
  WatchMode Mode = WatchModeNotify;
  // Notify mode: called with the new instances after every later change, on the library's threads.
  std::function<void(const InstancesResult&)> Listener{};
  // Long-pull mode: return once the instances' hash differs from WaitIndex, or after WaitTime.
  std::uint64_t WaitIndex = 0;
  std::chrono::nanoseconds WaitTime{};
};

struct CORVANE_EXPORT WatchAllInstancesResponse {
  std::uint64_t WatchId = 0;
  InstancesResult Instances;            // the current instances (long pull: the latest after the wait)
  std::function<void()> CancelWatch{};  // notify mode; safe to call more than once; keeps the context alive
};

struct CORVANE_EXPORT WatchAllServicesRequest {
  std::string Namespace{};
  WatchMode Mode = WatchModeNotify;
  std::function<void(const ServicesResult&)> Listener{};
  std::uint64_t WaitIndex = 0;
  std::chrono::nanoseconds WaitTime{};
};

struct CORVANE_EXPORT WatchAllServicesResponse {
  std::uint64_t WatchId = 0;
  ServicesResult Services;
  std::function<void()> CancelWatch{};
};

// What changed in a watched service's instances.
struct CORVANE_EXPORT InstanceEvent {
  ServiceKey Service;
  std::vector<InstancePtr> Added{};
  std::vector<std::pair<InstancePtr, InstancePtr>> Updated{};  // (before, after)
  std::vector<InstancePtr> Deleted{};
};

// The events of one watched service, 64 at most; the oldest are kept when full.
class CORVANE_EXPORT InstanceEventQueue {
 public:
  virtual ~InstanceEventQueue() = default;
  // The next event; nothing once `timeout` passes or the context is destroyed.
  virtual std::optional<InstanceEvent> Next(std::chrono::nanoseconds timeout) = 0;
};

class CORVANE_EXPORT ConsumerAPI {
 public:
  explicit ConsumerAPI(std::shared_ptr<corvane::SDKContext> context) : context_(std::move(context)) {}

  // One instance chosen by the routers and the load balancer.
  SDKResult<InstancePtr> GetOneInstance(const GetOneInstanceRequest& request);
  // The instances the routers leave.
  SDKResult<InstancesResult> GetInstances(const GetInstancesRequest& request);
  // Every instance, unrouted.
  SDKResult<InstancesResult> GetAllInstances(const GetAllInstancesRequest& request);
  SDKResult<ServicesResult> GetServices(const GetServicesRequest& request);
  // Counts the call into the "upstream_rq_*" metric series.
  SDKStatus UpdateServiceCallResult(const ServiceCallResult& result);

  SDKResult<WatchAllInstancesResponse> WatchAllInstances(const WatchAllInstancesRequest& request);
  SDKResult<WatchAllServicesResponse> WatchAllServices(const WatchAllServicesRequest& request);
  // A queue of the service's instance changes from now on.
  SDKResult<std::shared_ptr<InstanceEventQueue>> WatchService(const ServiceKey& service);

  std::shared_ptr<corvane::SDKContext> SDKContext() const { return context_; }

 private:
  std::shared_ptr<corvane::SDKContext> context_;
};

CORVANE_EXPORT SDKResult<std::unique_ptr<ConsumerAPI>> NewConsumerAPIByConfig(std::shared_ptr<Configuration> config);
// A consumer API over a context that already runs (shared with other API objects).
CORVANE_EXPORT std::unique_ptr<ConsumerAPI> NewConsumerAPIByContext(std::shared_ptr<SDKContext> context);

}  // namespace corvane
