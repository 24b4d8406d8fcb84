/*
 * Builds and queries a weighted Maglev table. Init reads the table size and resolves the hash
 * function. ChooseInstance gets the MaglevTable cached on the target set, building it with
 * BuildTable on first use, and indexes it with the criteria's hash. BuildTable gives each instance
 * an offset and a skip from two seeded hashes of its id, then fills the slots round by round.
 */
#include "sdk/plugins/loadbalancer/maglev.h"

#include <algorithm>
#include <limits>

#include "corvane/log.h"
#include "sdk/plugins/loadbalancer/lb_config.h"

namespace corvane::loadbalancer {
namespace {

// Marks an empty slot while filling; member positions are stored as uint32.
constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

// Fill state for one instance: Offset and Skip define its permutation, Next counts the probes
// taken along it, and Count is the number of slots it owns.
struct Entry {
  std::uint64_t Offset = 0;
  std::uint64_t Skip = 0;
  double Weight = 0;        // share of the total weight
  double TargetWeight = 0;  // grows by the largest share with every slot taken
  std::uint64_t Next = 0;
  std::uint64_t Count = 0;
};

}  // namespace

SDKStatus MaglevBalancer::Init(InitContext& ctx) {
  if (auto st = PluginBase::Init(ctx); !st.ok()) return st;
  const auto settings = SettingsOf<MaglevConfig>(ctx, kMaglevName);
  table_size_ = static_cast<std::uint64_t>(settings.TableSize);
  return hash_.Resolve(settings.HashFunction);
}

SDKResult<std::shared_ptr<const MaglevTable>> MaglevBalancer::BuildTable(const InstanceSet& targets,
                                                                         const ServiceKey& service) const {
  const std::uint64_t size = table_size_;
  const auto total = static_cast<double>(targets.GetTotalWeight());
  std::vector<Entry> entries(targets.Count());
  double max_share = 0;
  for (std::size_t member = 0; member < entries.size(); ++member) {
    const Instance& instance = *targets.GetInstance(member);
    auto seed0 = hash_.Hash(instance.GetId(), 0);
    if (!seed0.ok()) {
      return Fail(NewSDKError(ErrCodeInternalError, nullptr, "fail to get seed0 hash value for {}", instance.GetId()));
    }
    auto seed1 = hash_.Hash(instance.GetId(), 1);
    if (!seed1.ok()) {
      return Fail(NewSDKError(ErrCodeInternalError, nullptr, "fail to get seed1 hash value for {}", instance.GetId()));
    }
    Entry& entry = entries[member];
    entry.Offset = *seed0 % size;
    // Skip lies in 1..size-1, which for a prime size shares no factor with it, so the permutation
    // reaches every slot. Example: size 7 and a seed1 hash of 20 give 20 % 6 + 1 = 3.
    entry.Skip = *seed1 % (size - 1) + 1;
    entry.Weight = instance.GetWeight() / total;
    max_share = std::max(max_share, entry.Weight);
  }

  std::vector<std::uint32_t> slots(size, kFree);
  std::uint64_t filled = 0;
  for (std::uint64_t round = 1; filled < size; ++round) {
    for (std::size_t member = 0; member < entries.size() && filled < size; ++member) {
      Entry& entry = entries[member];
      // An instance claims a slot only while TargetWeight is at most round times its share, and
      // each claim adds the largest share. With shares 0.25 and 0.75, the heavier instance claims
      // every round and the lighter one in rounds 1, 3, 6, 9 and so on, so their slot counts
      // follow a 1:3 ratio.
      if (entry.TargetWeight > static_cast<double>(round) * entry.Weight) continue;
      entry.TargetWeight += max_share;
      std::uint64_t slot = (entry.Offset + entry.Skip * entry.Next) % size;
      // Taken slots advance this instance along its permutation; since filled < size, a free slot
      // exists, and the full permutation reaches it.
      while (slots[slot] != kFree) {
        ++entry.Next;
        slot = (entry.Offset + entry.Skip * entry.Next) % size;
      }
      slots[slot] = static_cast<std::uint32_t>(member);
      ++entry.Next;
      ++entry.Count;
      ++filled;
    }
  }
  if (log::Base()->IsLevelEnabled(log::DebugLog)) {
    auto [min_it, max_it] = std::minmax_element(entries.begin(), entries.end(),
                                                [](const Entry& a, const Entry& b) { return a.Count < b.Count; });
    log::Base()->Debugf("maglev: build for {}:{}, maxEntriesPerHost {:.1f}, minEntriesPerHost {:.1f}",
                        service.Namespace, service.Service, static_cast<double>(max_it->Count),
                        static_cast<double>(min_it->Count));
  }
  return std::make_shared<const MaglevTable>(std::move(slots));
}

SDKResult<InstancePtr> MaglevBalancer::ChooseInstance(Criteria& criteria, const ServiceInstances& instances) {
  const InstanceSet& targets = criteria.Cluster->GetTargetSet();
  if (targets.GetTotalWeight() == 0) return Fail(AllWeightZero(instances, *criteria.Cluster, targets));
  // The table is cached on the target set under this plugin's ID, so it is built once per set and
  // then reused.
  auto table = targets.GetOrBuildSelector<MaglevTable>(ID(), [&] {
    return BuildTable(targets, ServiceKey{instances.GetNamespace(), instances.GetService()});
  });
  if (!table.ok()) return Fail(NewSDKError(ErrCodeInternalError, table.error(), "fail to build maglev table"));
  auto hash = hash_.HashOf(criteria);
  if (!hash.ok()) return Fail(hash.error());
  const std::size_t member = (*table)->Select(*hash);
  // Rejects a slot value that is not a position in the target set.
  if (member >= targets.Count()) {
    return Fail(NewSDKError(ErrCodeInternalError, nullptr, "fail to select from maglev table"));
  }
  return targets.GetInstance(member);
}

}  // namespace corvane::loadbalancer
