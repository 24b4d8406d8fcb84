#include "sdk/cluster/instance_set.h"

#include <algorithm>

#include "corvane/base/mutex.h"

namespace corvane {

void InstanceSet::Add(std::size_t index, InstancePtr instance) {
  const std::uint32_t weight = instance->GetWeight();
  total_weight_ += weight;
  max_weight_ = std::max(max_weight_, weight);
  indexes_.push_back(WeightedIndex{index, total_weight_});
  accumulated_.push_back(total_weight_);
  instances_.push_back(std::move(instance));
}

std::shared_ptr<const Selector> InstanceSet::Find(std::int32_t plugin_id) const {
  const auto selectors = selectors_.load(std::memory_order_acquire);
  if (!selectors) return nullptr;
  auto it = selectors->find(plugin_id);
  return it == selectors->end() ? nullptr : it->second;
}

SDKResult<std::shared_ptr<const Selector>> InstanceSet::FindOrBuild(
    std::int32_t plugin_id, const std::function<SDKResult<std::shared_ptr<const Selector>>()>& build) const {
  if (auto found = Find(plugin_id)) return found;
  MutexLock lock(build_mu_);
  if (auto found = Find(plugin_id)) return found;
  auto built = build();
  if (!built.ok()) return built;
  // Copy-on-write: readers keep the map they loaded.
  const auto old = selectors_.load(std::memory_order_acquire);
  auto next = old ? std::make_shared<SelectorMap>(*old) : std::make_shared<SelectorMap>();
  next->insert_or_assign(plugin_id, *built);
  selectors_.store(std::move(next), std::memory_order_release);
  return built;
}

}  // namespace corvane
