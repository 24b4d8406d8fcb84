// What callers ask the engine about a service's instances, and what they get.
//
//   GetOneInstanceRequest request{.Service = "corvane.pushgateway", .Namespace = "Corvane"};
//   auto one = engine.SyncGetOneInstance(request);   // OneInstanceResponse with one instance
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/consumer.h"
#include "corvane/instance.h"
#include "corvane/service_key.h"
#include "sdk/cluster/cluster.h"
#include "sdk/model/service_values.h"

namespace corvane {

// The public answer plus the cluster it was chosen from.
struct InstancesResponse : InstancesResult {
  ClusterPtr Cluster;
};

// The same record holding the one chosen instance (and its replicas when asked for).
struct OneInstanceResponse : InstancesResponse {
  InstancePtr GetInstance() const { return Instances.empty() ? nullptr : Instances.front(); }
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
