// "hash": the hash value of the criteria modulo the target set's total
// weight, then the weighted search: the same key picks the same instance as
// long as the instances stay the same.
#pragma once

#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/plugins/loadbalancer/balancer_common.h"

namespace corvane::loadbalancer {

inline constexpr const char* kHashName = "hash";

class HashBalancer final : public PluginBase, public LoadBalancer {
 public:
  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return kHashName; }
  SDKStatus Init(InitContext& ctx) override;
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override;

 private:
  HashFuncHolder hash_;
};

}  // namespace corvane::loadbalancer
