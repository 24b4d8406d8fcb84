#include "sdk/contracts/loadbalancer/load_balancer.h"

#include <mutex>

#include "sdk/contracts/plugin_proxy.h"
#include "sdk/contracts/registry.h"

namespace corvane {
namespace {

// A choice made through the manager may always fall on a half-open instance.
class LoadBalancerProxy final : public PluginProxyBase<LoadBalancer> {
 public:
  using PluginProxyBase::PluginProxyBase;
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override {
    // Shared clusters already say so and are never written.
    if (criteria.Cluster && !criteria.Cluster->IncludeHalfOpen) criteria.Cluster->IncludeHalfOpen = true;
    return Real().ChooseInstance(criteria, instances);
  }
  bool IncludesHalfOpen() const override { return true; }
};

}  // namespace

SDKResult<InstancePtr> ChooseInstance(LoadBalancer& balancer, Criteria& criteria, const ServiceInstances& instances) {
  if (!criteria.Cluster) {
    return Fail(NewSDKError(ErrCodeAPIInvalidArgument, nullptr, "cluster is nil for loadBalance for {}",
                            ServiceKey{instances.GetNamespace(), instances.GetService()}));
  }
  auto chosen = balancer.ChooseInstance(criteria, instances);
  // Clusters are made per choice; dropping the reference gives it back.
  criteria.Cluster.reset();
  return chosen;
}

void RegisterLoadBalancerType() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPluginInterface(TypeLoadBalancer, InterfaceOf<LoadBalancer>("LoadBalancer"));
    RegisterPluginProxy(TypeLoadBalancer, MakeProxyFactory<LoadBalancerProxy, LoadBalancer>());
  });
}

}  // namespace corvane
