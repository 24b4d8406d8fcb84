// The load balancer contract: pick one instance out of the cluster that
// routing left for a call.
//
// The manager hands out every load balancer behind a proxy that lets
// half-open instances (those a circuit breaker is probing) take part. Callers
// go through ChooseInstance below, which checks the criteria and releases the
// cluster whatever the outcome:
//
//   Criteria criteria{.HashKey = key, .Cluster = NewCluster(SvcClusters::Of(*instances), nullptr)};
//   auto chosen = ChooseInstance(*balancer, criteria, *instances);
#pragma once

#include "corvane/instance.h"
#include "corvane/sdk_error.h"
#include "sdk/cluster/cluster.h"
#include "sdk/contracts/plugin.h"
#include "sdk/model/service_values.h"

namespace corvane {

class LoadBalancer : public virtual Plugin {
 public:
  // One instance of `criteria.Cluster`; `instances` is the list the cluster was built on.
  virtual SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) = 0;
  // Whether the choice lets half-open instances take part (sets the cluster's
  // IncludeHalfOpen), so a caller can hand over a shared cluster that already says so.
  virtual bool IncludesHalfOpen() const { return false; }
};

// The common entry: a missing cluster fails with ErrCodeAPIInvalidArgument;
// otherwise `balancer` chooses, and the cluster is released from the criteria afterwards.
SDKResult<InstancePtr> ChooseInstance(LoadBalancer& balancer, Criteria& criteria, const ServiceInstances& instances);

// Registers the loadBalancer type's interface check and proxy, once per process.
void RegisterLoadBalancerType();

}  // namespace corvane
