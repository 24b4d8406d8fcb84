#include "sdk/plugins/loadbalancer/load_balancers.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane::loadbalancer {

void RegisterLoadBalancers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterLoadBalancerType();
    for (const char* name : {kHashName, kMaglevName, kZqcstName, kRingHashName, kWeightedRandomName}) {
      RegisterPlugin([name = std::string(name)] { return std::make_unique<NamedLoadBalancer>(name); });
    }
  });
}

}  // namespace corvane::loadbalancer
