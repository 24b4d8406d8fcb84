/*
 * Registers placeholder governance plugins once per process. The router hands its input cluster
 * back unchanged, and the circuit breaker, health checker, weight adjuster and rate limiter hold
 * no state. NamedPlugin takes its type, name and enablement from template parameters, and each
 * alias fixes the interface and plugin type. RegisterEach registers one factory per name, and each
 * factory builds the class with that name. Health checkers and rate limiters are enabled only
 * where EnabledOutsideAgentMode allows; the other plugins are always enabled.
 */
#include "sdk/plugins/governance/governance_plugins.h"

#include <mutex>
#include <string>

#include "sdk/contracts/governance.h"
#include "sdk/contracts/registry.h"

namespace corvane::governance {
namespace {

// The common shape: a type, a name, and whether the implementation stands
// aside when the client runs beside a local agent.
template <typename Interface, PluginType kType, bool kAsideWithAgent>
class NamedPlugin : public PluginBase, public Interface {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  PluginType Type() const override { return kType; }
  std::string Name() const override { return name_; }
  // With kAsideWithAgent false this is true whatever the configuration; with true it defers to
  // EnabledOutsideAgentMode.
  bool IsEnable(const Configuration& config) const override {
    return !kAsideWithAgent || EnabledOutsideAgentMode(config);
  }

 private:
  std::string name_;
};

class PassThroughRouter final : public NamedPlugin<ServiceRouter, TypeServiceRouter, false> {
 public:
  using NamedPlugin::NamedPlugin;
  SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) override { return input; }
  bool AnswersFromInputAlone() const override { return true; }
};

using CompositeBreaker = NamedPlugin<CircuitBreaker, TypeCircuitBreaker, false>;
using Prober = NamedPlugin<HealthChecker, TypeHealthCheck, true>;
using Adjuster = NamedPlugin<WeightAdjuster, TypeWeightAdjuster, false>;
using Limiter = NamedPlugin<ServiceRateLimiter, TypeRateLimiter, true>;

template <typename T>
void RegisterEach(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Each factory keeps its own copy of the name, so every call builds a fresh instance with that
    // name.
    RegisterPlaceholderPlugin([name = std::string(name)] { return std::make_unique<T>(name); });
  }
}

}  // namespace

void RegisterGovernancePlugins() {
  static std::once_flag once;
  // call_once runs the registration once even under repeated or concurrent calls, and the plugin
  // types are registered before any factory of those types.
  std::call_once(once, [] {
    RegisterGovernancePluginTypes();
    RegisterEach<PassThroughRouter>({"canaryRouter", "dstMetaRouter", "filterOnlyRouter", "nearbyBasedRouter",
                                     "ruleBasedRouter", "setDivisionRouter", "zeroProtectRouter"});
    RegisterEach<CompositeBreaker>({"composite"});
    RegisterEach<Prober>({"http", "tcp", "udp"});
    RegisterEach<Adjuster>({"rateDelayAdjuster"});
    RegisterEach<Limiter>({"reject", "unirate"});
  });
}

}  // namespace corvane::governance
