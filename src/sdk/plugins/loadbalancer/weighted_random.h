// "weightedRandom", the default load balancer: draws a number below the
// target set's total weight and picks the member whose accumulated weight
// first reaches it, so each instance wins in proportion to its weight.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/loadbalancer/load_balancer.h"

namespace corvane::loadbalancer {

inline constexpr const char* kWeightedRandomName = "weightedRandom";

class WeightedRandomBalancer final : public PluginBase, public LoadBalancer {
 public:
  // Production draws come from per-thread generators with distinct time seeds;
  // a `seed` makes every draw come from one generator seeded with it (tests, benchmarks).
  explicit WeightedRandomBalancer(std::optional<std::uint64_t> seed = std::nullopt);

  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return kWeightedRandomName; }
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override;

  // The member of `targets` that draw `s` (0 <= s < total weight) falls on.
  static const InstancePtr& PickByDraw(const InstanceSet& targets, std::uint64_t s);

 private:
  std::uint64_t Draw(std::uint64_t bound);

  Mutex seeded_mu_;
  const std::unique_ptr<std::mt19937_64> seeded_ PT_GUARDED_BY(seeded_mu_);
};

}  // namespace corvane::loadbalancer
