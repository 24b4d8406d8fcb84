// What callers ask the engine about a service's instances, and what they get.
//
//   GetOneInstanceRequest request{.Namespace = "Corvane", .Service = "corvane.pushgateway"};
//   auto one = engine.SyncGetOneInstance(request);   // OneInstanceResponse with one instance
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/instance.h"
#include "corvane/service_key.h"
#include "sdk/cluster/cluster.h"
#include "sdk/model/service_values.h"

namespace corvane {

struct InstancesResponse {
  corvane::ServiceInfo ServiceInfo;
  std::uint64_t FlowID = 0;
  std::uint64_t TotalWeight = 0;
  std::string Revision;
  std::uint64_t HashValue = 0;
  std::vector<InstancePtr> Instances;
  ClusterPtr Cluster;
  bool NotExists = false;
};

// The same record holding the one chosen instance (and its replicas when asked for).
struct OneInstanceResponse : InstancesResponse {
  InstancePtr GetInstance() const { return Instances.empty() ? nullptr : Instances.front(); }
};

struct GetOneInstanceRequest {
  std::uint64_t FlowID = 0;
  std::string Service;
  std::string Namespace;
  std::map<std::string, std::string> Metadata;
  bool EnableFailOverDefaultMeta = false;
  std::map<std::string, std::string> FailOverDefaultMeta;
  std::string HashKey;
  std::uint64_t HashValue = 0;
  std::optional<ServiceInfo> SourceService;
  std::map<std::string, std::string> Arguments;
  std::optional<std::chrono::nanoseconds> Timeout;
  std::optional<int> RetryCount;
  int ReplicateCount = 0;
  std::string LbPolicy;
  std::string Canary;
  bool IncludeCircuitBreakInstances = false;
};

struct GetInstancesRequest {
  std::uint64_t FlowID = 0;
  std::string Service;
  std::string Namespace;
  std::map<std::string, std::string> Metadata;
  std::optional<ServiceInfo> SourceService;
  bool SkipRouteFilter = false;
  std::optional<std::chrono::nanoseconds> Timeout;
  std::optional<int> RetryCount;
  std::string Canary;
};

struct GetAllInstancesRequest {
  std::uint64_t FlowID = 0;
  std::string Service;
  std::string Namespace;
  std::optional<std::chrono::nanoseconds> Timeout;
  std::optional<int> RetryCount;
};

struct ProcessRoutersRequest {
  std::optional<ServiceInfo> SourceService;
  ServiceInstancesPtr DstInstances;
  std::vector<std::string> Routers;
};

struct ProcessLoadBalanceRequest {
  ServiceInstancesPtr DstInstances;
  ClusterPtr Cluster;  // when absent, a cluster over all the instances
  std::string LbPolicy;
  std::string HashKey;
  int ReplicateCount = 0;
};

}  // namespace corvane
