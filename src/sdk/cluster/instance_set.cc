/*
 * Fills an InstanceSet one member at a time, and finds or builds the selector kept on the set once
 * per plugin id.
 */
#include "sdk/cluster/instance_set.h"

#include <algorithm>

#include "corvane/base/mutex.h"

namespace corvane {

// Weights 3, 0, 5 give accumulated sums 3, 3, 8, a total of 8 and a max of 5; a zero-weight member
// repeats the previous sum.
void InstanceSet::Add(std::size_t index, InstancePtr instance) {
  const std::uint32_t weight = instance->GetWeight();
  total_weight_ += weight;
  max_weight_ = std::max(max_weight_, weight);
  indexes_.push_back(WeightedIndex{index, total_weight_});
  accumulated_.push_back(total_weight_);
  instances_.push_back(std::move(instance));
}

std::shared_ptr<const Selector> InstanceSet::Find(std::int32_t plugin_id) const {
  for (const SelectorEntry* entry = selectors_.load(std::memory_order_acquire); entry != nullptr; entry = entry->Next) {
    if (entry->PluginId == plugin_id) return entry->Built;
  }
  return nullptr;
}

SDKResult<std::shared_ptr<const Selector>> InstanceSet::FindOrBuild(
    std::int32_t plugin_id, const std::function<SDKResult<std::shared_ptr<const Selector>>()>& build) const {
  if (auto found = Find(plugin_id)) return found;
  MutexLock lock(build_mu_);
  // Checked again under build_mu_, since another caller may have built while this one waited. A
  // failed build stores nothing, so the next call retries.
  if (auto found = Find(plugin_id)) return found;
  auto built = build();
  if (!built.ok()) return built;
  auto entry = std::make_unique<const SelectorEntry>(
      SelectorEntry{plugin_id, *built, selectors_.load(std::memory_order_relaxed)});
  selectors_.store(entry.get(), std::memory_order_release);
  selector_storage_.push_back(std::move(entry));
  return built;
}

}  // namespace corvane
