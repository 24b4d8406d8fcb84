// The load balancer contract. Load balancers pick one instance of a
// discovered server cluster; every client context creates them, but nothing
// on the configuration client's road asks them to choose yet, so the contract
// carries only the plugin life cycle.
#pragma once

#include "sdk/contracts/plugin.h"

namespace corvane {

class LoadBalancer : public virtual Plugin {};

// Registers the loadBalancer type's interface check, once per process.
void RegisterLoadBalancerType();

}  // namespace corvane
