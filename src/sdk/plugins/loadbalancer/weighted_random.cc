#include "sdk/plugins/loadbalancer/weighted_random.h"

#include <atomic>
#include <chrono>

#include "corvane/base/mutex.h"
#include "sdk/algorithm/search.h"

namespace corvane::loadbalancer {
namespace {

// Seeds from the clock in nanoseconds, never the same seed twice in the
// process: generators made in the same tick would otherwise draw alike.
std::uint64_t UniqueTimeSeed() {
  static std::atomic<std::uint64_t> last{0};
  for (;;) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint64_t seen = last.load();
    if (now <= seen) continue;
    if (last.compare_exchange_weak(seen, now)) return now;
  }
}

// One generator per thread: a choice has it to itself for as long as it draws.
std::mt19937_64& ThreadGenerator() {
  thread_local std::mt19937_64 generator(UniqueTimeSeed());
  return generator;
}

}  // namespace

WeightedRandomBalancer::WeightedRandomBalancer(std::optional<std::uint64_t> seed)
    : seeded_(seed ? std::make_unique<std::mt19937_64>(*seed) : nullptr) {}

std::uint64_t WeightedRandomBalancer::Draw(std::uint64_t bound) {
  std::uniform_int_distribution<std::uint64_t> uniform(0, bound - 1);
  if (seeded_) {
    MutexLock lock(seeded_mu_);
    return uniform(*seeded_);
  }
  return uniform(ThreadGenerator());
}

const InstancePtr& WeightedRandomBalancer::PickByDraw(const InstanceSet& targets, std::uint64_t s) {
  return targets.GetInstance(algorithm::SearchIndex(targets.GetAccumulatedWeights(), s));
}

SDKResult<InstancePtr> WeightedRandomBalancer::ChooseInstance(Criteria& criteria, const ServiceInstances& instances) {
  const Cluster& cluster = *criteria.Cluster;
  const InstanceSet& targets = cluster.GetTargetSet();
  if (targets.GetTotalWeight() == 0) {
    return Fail(NewSDKError(
        ErrCodeAPIInstanceNotFound, nullptr,
        "instances of {} in cluster {} all weight 0 (instance count {}) in load balance, includeHalfOpen: {}",
        ServiceKey{instances.GetNamespace(), instances.GetService()}, cluster.GetClusterKey(), targets.Count(),
        cluster.IncludeHalfOpen));
  }
  return PickByDraw(targets, Draw(targets.GetTotalWeight()));
}

}  // namespace corvane::loadbalancer
