/*
 * Wraps every load balancer plugin in a proxy and offers one checked entry point for choosing an
 * instance. Registration installs the proxy factory for the load balancer type, so each real
 * balancer is reached through LoadBalancerProxy, which marks the cluster to include half-open
 * instances before delegating. ChooseInstance rejects criteria without a cluster, then drops the
 * cluster reference whatever the balancer returned.
 */
#include "sdk/plugin/loadbalancer/load_balancer.h"

#include <mutex>

#include "sdk/plugin/registry.h"

namespace corvane {
namespace {

// Forwards everything to the real balancer; a choice made through the
// manager may always fall on a half-open instance.
class LoadBalancerProxy final : public LoadBalancer {
 public:
  explicit LoadBalancerProxy(std::shared_ptr<Plugin> real)
      : real_(std::move(real)), balancer_(dynamic_cast<LoadBalancer*>(real_.get())) {}

  // Identity and lifecycle calls pass to the wrapped plugin unchanged.
  PluginType Type() const override { return real_->Type(); }
  std::string Name() const override { return real_->Name(); }
  std::int32_t ID() const override { return real_->ID(); }
  std::string GetSDKContextID() const override { return real_->GetSDKContextID(); }
  SDKStatus Init(InitContext& ctx) override { return real_->Init(ctx); }
  SDKStatus Start() override { return real_->Start(); }
  SDKStatus Destroy() override { return real_->Destroy(); }
  bool IsEnable(const Configuration& config) const override { return real_->IsEnable(config); }

  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override {
    // Without a cluster the flag is not set, but the wrapped balancer is still called.
    if (criteria.Cluster) criteria.Cluster->IncludeHalfOpen = true;
    return balancer_->ChooseInstance(criteria, instances);
  }

 private:
  std::shared_ptr<Plugin> real_;
  LoadBalancer* balancer_;  // real_ seen as its interface
};

}  // namespace

SDKResult<InstancePtr> ChooseInstance(LoadBalancer& balancer, Criteria& criteria, const ServiceInstances& instances) {
  // Checked before the balancer runs; the error names the service by namespace and service.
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
  // Calls after the first do nothing, so registration happens once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPluginInterface(TypeLoadBalancer, InterfaceOf<LoadBalancer>("LoadBalancer"));
    RegisterPluginProxy(TypeLoadBalancer, [](std::shared_ptr<Plugin> real, Engine*) -> std::shared_ptr<Plugin> {
      return std::make_shared<LoadBalancerProxy>(std::move(real));
    });
  });
}

}  // namespace corvane
