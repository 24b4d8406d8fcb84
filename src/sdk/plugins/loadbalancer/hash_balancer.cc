/*
 * Picks an instance by weighted hashing. Init resolves the configured hash function, and each
 * choice maps the criteria's hash onto the target set's accumulated weights.
 */
#include "sdk/plugins/loadbalancer/hash_balancer.h"

#include "sdk/algorithm/search.h"
#include "sdk/plugins/loadbalancer/lb_config.h"

namespace corvane::loadbalancer {

SDKStatus HashBalancer::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  return hash_.Resolve(SettingsOf<HashConfig>(ctx, kHashName).HashFunction);
}

SDKResult<InstancePtr> HashBalancer::ChooseInstance(Criteria& criteria, const ServiceInstances& instances) {
  const InstanceSet& targets = criteria.Cluster->GetTargetSet();
  if (targets.GetTotalWeight() == 0) return Fail(AllWeightZero(instances, *criteria.Cluster, targets));
  auto hash = hash_.HashOf(criteria);
  if (!hash.ok()) return Fail(hash.error());
  // The zero-weight check above keeps this modulo from dividing by zero. Example: weights 2, 3 and
  // 5 give a total of 10, so hash 47 gives s = 7, which falls in the third instance's range of the
  // accumulated weights 2, 5 and 10.
  const std::uint64_t s = *hash % targets.GetTotalWeight();
  return targets.GetInstance(algorithm::SearchIndex(targets.GetAccumulatedWeights(), s));
}

}  // namespace corvane::loadbalancer
