/*
 * Registers the interface checks of the five governance plugin types, pairing each type with its
 * contract class.
 */
#include "sdk/contracts/governance.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane {

void RegisterGovernancePluginTypes() {
  static std::once_flag once;
  // std::call_once makes repeated or concurrent calls register the five checks only once.
  std::call_once(once, [] {
    RegisterPluginInterface(TypeServiceRouter, InterfaceOf<ServiceRouter>("ServiceRouter"));
    RegisterPluginInterface(TypeCircuitBreaker, InterfaceOf<CircuitBreaker>("CircuitBreaker"));
    RegisterPluginInterface(TypeHealthCheck, InterfaceOf<HealthChecker>("HealthChecker"));
    RegisterPluginInterface(TypeWeightAdjuster, InterfaceOf<WeightAdjuster>("WeightAdjuster"));
    RegisterPluginInterface(TypeRateLimiter, InterfaceOf<ServiceRateLimiter>("ServiceRateLimiter"));
  });
}

}  // namespace corvane
