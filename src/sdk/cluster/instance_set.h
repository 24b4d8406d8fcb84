// InstanceSet: one subset of a cluster's instances (all, selectable, healthy,
// ...) in the order of the service's instance list, with the accumulated
// weights the weighted search runs on and the selectors (hash rings, lookup
// tables) that load balancers build over it.
//
// A set is filled once while its cluster value is built and never changes
// afterwards, so readers need no lock. Each load balancer builds its selector
// at most once per set:
//
//   auto ring = set.GetOrBuildSelector<HashRing>(plugin_id, [&] { return BuildRing(set); });
//   if (!ring.ok()) ...;
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/instance.h"
#include "corvane/sdk_error.h"

namespace corvane {

// A member of a set: its position in the service's instance list and the sum
// of its weight and the weights of every member before it.
struct WeightedIndex {
  std::size_t Index = 0;
  std::uint64_t AccumulateWeight = 0;
};

// What a load balancer prebuilds over a set; owned by the set.
class Selector {
 public:
  virtual ~Selector() = default;
};

class InstanceSet {
 public:
  InstanceSet() = default;
  InstanceSet(const InstanceSet&) = delete;
  InstanceSet& operator=(const InstanceSet&) = delete;

  // Only while the set is built: appends the instance at `index` of the service's list.
  void Add(std::size_t index, InstancePtr instance);

  std::size_t Count() const { return instances_.size(); }
  bool Empty() const { return instances_.empty(); }
  std::uint64_t GetTotalWeight() const { return total_weight_; }
  std::uint32_t GetMaxWeight() const { return max_weight_; }
  const std::vector<WeightedIndex>& GetWeightedIndexes() const { return indexes_; }
  // The accumulated weights alone, ascending, for the weighted search.
  std::span<const std::uint64_t> GetAccumulatedWeights() const { return accumulated_; }
  // The members in set order.
  const std::vector<InstancePtr>& GetInstances() const { return instances_; }
  const InstancePtr& GetInstance(std::size_t member) const { return instances_[member]; }

  // The selector that plugin `plugin_id` built over this set, building it with
  // `build` the first time. Concurrent first callers build once: the selectors are
  // read without a lock, then again under the set's lock before building.
  template <typename S, typename Build>
  SDKResult<std::shared_ptr<const S>> GetOrBuildSelector(std::int32_t plugin_id, Build&& build) const {
    // A built selector is found without wrapping `build` (a std::function may allocate).
    if (auto found = Find(plugin_id)) return std::static_pointer_cast<const S>(std::move(found));
    auto found = FindOrBuild(plugin_id, [&]() -> SDKResult<std::shared_ptr<const Selector>> {
      auto built = build();
      if (!built.ok()) return Fail(built.error());
      return std::shared_ptr<const Selector>(std::move(built).value());
    });
    if (!found.ok()) return Fail(found.error());
    return std::static_pointer_cast<const S>(std::move(found).value());
  }

 private:
  // One selector per plugin, found on every choice: an append-only list that
  // readers walk without a lock or a reference count.
  struct SelectorEntry {
    std::int32_t PluginId = 0;
    std::shared_ptr<const Selector> Built;
    const SelectorEntry* Next = nullptr;
  };

  SDKResult<std::shared_ptr<const Selector>> FindOrBuild(
      std::int32_t plugin_id, const std::function<SDKResult<std::shared_ptr<const Selector>>()>& build) const;
  std::shared_ptr<const Selector> Find(std::int32_t plugin_id) const;

  std::vector<InstancePtr> instances_;
  std::vector<WeightedIndex> indexes_;
  std::vector<std::uint64_t> accumulated_;
  std::uint64_t total_weight_ = 0;
  std::uint32_t max_weight_ = 0;

  mutable Mutex build_mu_;  // one build at a time; readers walk selectors_ without it
  mutable std::atomic<const SelectorEntry*> selectors_{nullptr};
  mutable std::vector<std::unique_ptr<const SelectorEntry>> selector_storage_ GUARDED_BY(build_mu_);
};

}  // namespace corvane
