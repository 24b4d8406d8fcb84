// "ringHash": a consistent hash ring. Every instance gets virtual nodes in
// proportion to its weight (the heaviest gets `vnodeCount`); a key belongs to
// the first virtual node at or after its hash. When one of N instances
// leaves, only about 1/N of the keys move.
#pragma once

#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/plugins/loadbalancer/balancer_common.h"
#include "sdk/plugins/loadbalancer/hash_ring.h"

namespace corvane::loadbalancer {

inline constexpr const char* kRingHashName = "ringHash";
// Rehashes of one colliding virtual node before it is dropped.
inline constexpr int kMaxRehashIteration = 5;

class RingHashBalancer final : public PluginBase, public LoadBalancer {
 public:
  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return kRingHashName; }
  SDKStatus Init(InitContext& ctx) override;
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override;

  // The ring of `targets`; exposed for tests and benchmarks.
  SDKResult<std::shared_ptr<const HashRing>> BuildRing(const InstanceSet& targets, const ServiceKey& service) const;

 private:
  HashFuncHolder hash_;
  int vnode_count_ = 0;
};

}  // namespace corvane::loadbalancer
