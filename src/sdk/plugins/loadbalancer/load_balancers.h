// The load balancers every client context creates: "hash", "maglev",
// "zqcst", "ringHash" and "weightedRandom" (the default), with the settings
// kinds of the three hash-based ones.
#pragma once

#include "sdk/plugins/loadbalancer/hash_balancer.h"
#include "sdk/plugins/loadbalancer/maglev.h"
#include "sdk/plugins/loadbalancer/ring_hash.h"
#include "sdk/plugins/loadbalancer/weighted_random.h"
#include "sdk/plugins/loadbalancer/zqcst.h"

namespace corvane::loadbalancer {

// Registers the five load balancers and the loadBalancer type, once per process.
void RegisterLoadBalancers();

}  // namespace corvane::loadbalancer
