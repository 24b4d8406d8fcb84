// "zqcst": a weighted hash ring laid out the way an older addressing scheme
// did, so both pick the same server for a key: `weight` points per instance,
// each the MurmurHash3 x86 32-bit (seed 16) of "host:i:port".
#pragma once

#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/plugins/loadbalancer/hash_ring.h"

namespace corvane::loadbalancer {

inline constexpr const char* kZqcstName = "zqcst";
inline constexpr std::uint32_t kZqcstSeed = 16;

class ZqcstBalancer final : public PluginBase, public LoadBalancer {
 public:
  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return kZqcstName; }
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override;

  // The ring of `targets`; exposed for tests and benchmarks.
  static std::shared_ptr<const HashRing> BuildRing(const InstanceSet& targets);
};

}  // namespace corvane::loadbalancer
