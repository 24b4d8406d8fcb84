// "maglev": a weighted Maglev lookup table. Every instance fills table slots
// along its own permutation, heavier instances more often; a key's hash
// modulo the (prime) table size names its slot. Lookups cost one modulo, and
// a departing instance moves few keys.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/contracts/loadbalancer/load_balancer.h"
#include "sdk/plugins/loadbalancer/balancer_common.h"

namespace corvane::loadbalancer {

inline constexpr const char* kMaglevName = "maglev";

class MaglevTable final : public Selector {
 public:
  explicit MaglevTable(std::vector<std::uint32_t> slots) : slots_(std::move(slots)) {}
  // The member that owns the slot of `hash`.
  std::size_t Select(std::uint64_t hash) const { return slots_[hash % slots_.size()]; }
  const std::vector<std::uint32_t>& Slots() const { return slots_; }

 private:
  std::vector<std::uint32_t> slots_;  // member positions in the instance set
};

class MaglevBalancer final : public PluginBase, public LoadBalancer {
 public:
  PluginType Type() const override { return TypeLoadBalancer; }
  std::string Name() const override { return kMaglevName; }
  SDKStatus Init(InitContext& ctx) override;
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances& instances) override;

  // The table of `targets` (total weight above 0); exposed for tests and benchmarks.
  SDKResult<std::shared_ptr<const MaglevTable>> BuildTable(const InstanceSet& targets, const ServiceKey& service) const;

 private:
  HashFuncHolder hash_;
  std::uint64_t table_size_ = 0;
};

}  // namespace corvane::loadbalancer
