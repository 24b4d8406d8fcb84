#include "sdk/contracts/loadbalancer/load_balancer.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

void RegisterLoadBalancerType() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterPluginInterface(TypeLoadBalancer, InterfaceOf<LoadBalancer>("LoadBalancer")); });
}

}  // namespace corvane
