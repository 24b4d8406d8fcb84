/*
 * Builds and queries the "ringHash" ring. Init reads the virtual-node count and resolves the hash
 * function. ChooseInstance gets the ring cached on the target set, building it with BuildRing on
 * first use, selects the point for the criteria's hash, and fills ReplicateInfo with the distinct
 * members that follow it. BuildRing gives each instance virtual nodes in proportion to its weight
 * and rehashes any value that collides with one already placed.
 */
#include "sdk/plugins/loadbalancer/ring_hash.h"

#include <cmath>
#include <unordered_map>

#include "corvane/log.h"
#include "sdk/plugins/loadbalancer/lb_config.h"

namespace corvane::loadbalancer {
namespace {

// Least significant byte first, so a colliding hash value can be hashed again as bytes; 0x0102
// becomes bytes 02 and 01, then six zero bytes.
std::string LittleEndianBytes(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

SDKStatus RingHashBalancer::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const auto settings = SettingsOf<RingHashConfig>(ctx, kRingHashName);
  vnode_count_ = settings.VnodeCount;
  return hash_.Resolve(settings.HashFunction);
}

SDKResult<std::shared_ptr<const HashRing>> RingHashBalancer::BuildRing(const InstanceSet& targets,
                                                                       const ServiceKey& service) const {
  std::vector<RingPoint> points;
  // Lets a collision be found in constant time and logged together with the earlier point's key.
  std::unordered_map<std::uint64_t, std::size_t> taken;  // value -> position in `points`
  const double max_weight = targets.GetMaxWeight();
  for (std::size_t member = 0; member < targets.Count(); ++member) {
    const Instance& instance = *targets.GetInstance(member);
    // floor(weight / max weight × vnode count): with a count of 10, weights 100 and 35 get 10 and
    // 3 points, and an instance under a tenth of the heaviest gets none.
    const auto vnodes = static_cast<int>(std::floor(instance.GetWeight() / max_weight * vnode_count_));
    for (int i = 0; i < vnodes; ++i) {
      // The id followed by the node index in decimal; for id "a" and index 2 the key is "a2".
      std::string key = instance.GetId() + std::to_string(i);
      auto value = hash_.Hash(key, 0);
      if (!value.ok()) return Fail(NewSDKError(ErrCodeInternalError, nullptr, "{}", value.error().message()));
      if (auto it = taken.find(*value); it != taken.end()) {
        log::Base()->Debugf("hash conflict between {} and {}", key, points[it->second].Key);
        bool placed = false;
        for (int attempt = 0; attempt < kMaxRehashIteration; ++attempt) {
          // Each attempt hashes the previous colliding value's bytes, and the point's key becomes
          // that value written in decimal.
          const std::uint64_t collided = *value;
          value = hash_.Hash(LittleEndianBytes(collided), 0);
          if (!value.ok()) return Fail(NewSDKError(ErrCodeInternalError, nullptr, "{}", value.error().message()));
          key = std::to_string(collided);
          if (!taken.contains(*value)) {
            placed = true;
            break;
          }
          log::Base()->Debugf("hash conflict between {} and {}", key, *value);
        }
        if (!placed) {
          log::Base()->Errorf("fail to generate hash at {}:{}(id={}, limit={}), error {}", instance.GetHost(),
                              instance.GetPort(), instance.GetId(), i,
                              fmt::format("rehash exceed max iteration {}", kMaxRehashIteration));
          // After kMaxRehashIteration failed attempts this virtual node is dropped, and building
          // goes on with the next one.
          continue;
        }
      }
      taken.emplace(*value, points.size());
      points.push_back(RingPoint{std::move(key), *value, member});
    }
  }
  auto ring = std::make_shared<const HashRing>(std::move(points));
  if (log::Base()->IsLevelEnabled(log::DebugLog)) {
    log::Base()->Debugf("hash ring for service {} is \n{}", service, ring->Describe());
  }
  return ring;
}

SDKResult<InstancePtr> RingHashBalancer::ChooseInstance(Criteria& criteria, const ServiceInstances& instances) {
  const InstanceSet& targets = criteria.Cluster->GetTargetSet();
  if (targets.GetTotalWeight() == 0) return Fail(AllWeightZero(instances, *criteria.Cluster, targets));
  auto ring = targets.GetOrBuildSelector<HashRing>(ID(), [&] {
    return BuildRing(targets, ServiceKey{instances.GetNamespace(), instances.GetService()});
  });
  if (!ring.ok()) {
    return Fail(NewSDKError(ErrCodeInternalError, nullptr, "fail to build ring, err is {}", ring.error()->Detail()));
  }
  // The ring is empty when every virtual node was dropped or none was assigned, and Select needs
  // at least one point.
  if ((*ring)->Size() == 0) return Fail(NewSDKError(ErrCodeInternalError, nullptr, "fail to select from ring"));
  std::uint64_t hash = 0;
  // A one-point ring always selects point 0, so it skips hashing, and a failing hash cannot fail
  // the call there.
  if ((*ring)->Size() > 1) {
    auto value = hash_.HashOf(criteria);
    if (!value.ok()) return Fail(value.error());
    hash = *value;
  }
  const std::size_t point = (*ring)->Select(hash);
  // Cleared on every call, so replicas from an earlier choice never carry over; with Count 0 the
  // list stays empty.
  criteria.ReplicateInfo.Nodes.clear();
  if (criteria.ReplicateInfo.Count > 0) {
    for (std::size_t member : (*ring)->Replicas(point, criteria.ReplicateInfo.Count)) {
      criteria.ReplicateInfo.Nodes.push_back(targets.GetInstance(member));
    }
  }
  // A point's Member is a position in the target set the ring was built from.
  return targets.GetInstance((*ring)->Points()[point].Member);
}

}  // namespace corvane::loadbalancer
