/*
 * Registers the load-balancer type and five balancers once per process, pairing each hash-based
 * balancer with a sample of its settings kind.
 */
#include "sdk/plugins/loadbalancer/load_balancers.h"

#include <mutex>

#include "sdk/contracts/registry.h"
#include "sdk/plugins/loadbalancer/lb_config.h"

namespace corvane::loadbalancer {

void RegisterLoadBalancers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLoadBalancerType();
    // The samples are static, so the pointers handed to the registry stay valid until the process
    // ends.
    static const HashConfig hash_sample;
    static const MaglevConfig maglev_sample;
    static const RingHashConfig ring_sample;
    RegisterConfigurablePlugin([] { return std::make_unique<HashBalancer>(); }, &hash_sample);
    RegisterConfigurablePlugin([] { return std::make_unique<MaglevBalancer>(); }, &maglev_sample);
    RegisterPlugin([] { return std::make_unique<ZqcstBalancer>(); });
    RegisterConfigurablePlugin([] { return std::make_unique<RingHashBalancer>(); }, &ring_sample);
    RegisterPlugin([] { return std::make_unique<WeightedRandomBalancer>(); });
  });
}

}  // namespace corvane::loadbalancer
