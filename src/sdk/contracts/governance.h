// Contracts of the service-governance plugin types. Every client context
// creates, initialises, starts and destroys their implementations; the agent's
// road never calls them, so each contract carries only what its callers use.
#pragma once

#include <memory>
#include <vector>

#include "corvane/instance.h"
#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

// The instances one routing step works on.
struct RouteCluster {
  std::vector<InstancePtr> Instances;
};

class ServiceRouter : public virtual Plugin {
 public:
  // The instances that pass this router, handed on as one cluster.
  virtual SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) = 0;
};

class CircuitBreaker : public virtual Plugin {};
class HealthChecker : public virtual Plugin {};
class WeightAdjuster : public virtual Plugin {};
class ServiceRateLimiter : public virtual Plugin {};

// Registers the five governance types' interface checks, once per process.
void RegisterGovernancePluginTypes();

}  // namespace corvane
