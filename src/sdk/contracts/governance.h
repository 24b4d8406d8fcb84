// Contracts of the service-governance plugin types. Every client context
// creates, initialises, starts and destroys their implementations; the agent's
// road never calls them, so each contract carries only what its callers use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "corvane/instance.h"
#include "corvane/sdk_error.h"
#include "corvane/service_key.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

// The instances one routing step works on.
struct RouteCluster {
  std::vector<InstancePtr> Instances;
  // Set by a router whose rule sends the call to another service instead.
  std::optional<ServiceKey> RedirectedService;
};

class ServiceRouter : public virtual Plugin {
 public:
  // The instances that pass this router, handed on as one cluster.
  virtual SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) = 0;
  // True when the answer depends on the input alone (no rules, no state, no
  // clock): the same instance list then always routes the same way, and a
  // caller may keep the answer for as long as it keeps that list.
  virtual bool AnswersFromInputAlone() const { return false; }
};

class CircuitBreaker : public virtual Plugin {};
class HealthChecker : public virtual Plugin {};
class WeightAdjuster : public virtual Plugin {};
class ServiceRateLimiter : public virtual Plugin {};

// Registers the five governance types' interface checks, once per process.
void RegisterGovernancePluginTypes();

}  // namespace corvane
