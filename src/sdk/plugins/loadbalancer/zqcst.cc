/*
 * Builds a weighted hash ring whose points are MurmurHash3 x86 32-bit values of "host:i:port"
 * strings, and picks the instance that owns the ring point a request hash selects. BuildRing gives
 * each instance as many points as its weight and settles hash collisions with Wins. ChooseInstance
 * asks the target set for the ring under this plugin's ID, passing BuildRing as the builder, then
 * maps the selected point back to a target-set member.
 */
#include "sdk/plugins/loadbalancer/zqcst.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>
#include <tuple>
#include <unordered_map>

#include "sdk/algorithm/murmur3.h"
#include "sdk/plugins/loadbalancer/balancer_common.h"

namespace corvane::loadbalancer {
namespace {

// The numeric value of a dotted IPv4 address; hosts that are not one (names,
// IPv6) sort after every IPv4 address and among themselves by text.
std::optional<std::uint32_t> Ipv4Value(const std::string& host) {
  in_addr addr{};
  // inet_pton returns 1 only for valid dotted IPv4 text. ntohl turns the network-order word into a
  // number whose order matches the dotted order.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// Whether `a` keeps a point that `b` hashes onto too: the heavier wins, then
// the smaller address, then the smaller port.
bool Wins(const Instance& a, const Instance& b) {
  if (a.GetWeight() != b.GetWeight()) return a.GetWeight() > b.GetWeight();
  const auto ip_a = Ipv4Value(a.GetHost());
  const auto ip_b = Ipv4Value(b.GetHost());
  if (ip_a && ip_b && *ip_a != *ip_b) return *ip_a < *ip_b;
  // When exactly one side is IPv4, that side wins.
  if (ip_a.has_value() != ip_b.has_value()) return ip_a.has_value();
  if (!ip_a && a.GetHost() != b.GetHost()) return a.GetHost() < b.GetHost();
  return a.GetPort() < b.GetPort();
}

}  // namespace

std::shared_ptr<const HashRing> ZqcstBalancer::BuildRing(const InstanceSet& targets) {
  std::vector<RingPoint> points;
  std::unordered_map<std::uint64_t, std::size_t> taken;  // value -> position in `points`
  for (std::size_t member = 0; member < targets.Count(); ++member) {
    const Instance& instance = *targets.GetInstance(member);
    // An instance of weight 3 yields the keys "host:0:port", "host:1:port" and "host:2:port";
    // weight 0 yields none.
    for (std::uint32_t i = 0; i < instance.GetWeight(); ++i) {
      std::string key = fmt::format("{}:{}:{}", instance.GetHost(), i, instance.GetPort());
      const std::uint64_t value = algorithm::Murmur3X86_32(key, kZqcstSeed);
      // taken keeps each hash value on the ring once. On a collision the held point changes owner
      // only when the new instance wins, and it keeps its position in points.
      if (auto it = taken.find(value); it != taken.end()) {
        RingPoint& held = points[it->second];
        if (Wins(instance, *targets.GetInstance(held.Member))) held = RingPoint{std::move(key), value, member};
        continue;
      }
      taken.emplace(value, points.size());
      points.push_back(RingPoint{std::move(key), value, member});
    }
  }
  return std::make_shared<const HashRing>(std::move(points));
}

SDKResult<InstancePtr> ZqcstBalancer::ChooseInstance(Criteria& criteria, const ServiceInstances& instances) {
  const InstanceSet& targets = criteria.Cluster->GetTargetSet();
  if (targets.GetTotalWeight() == 0) return Fail(AllWeightZero(instances, *criteria.Cluster, targets));
  auto ring = targets.GetOrBuildSelector<HashRing>(
      ID(), [&]() -> SDKResult<std::shared_ptr<const HashRing>> { return BuildRing(targets); });
  if (!ring.ok())
    return Fail(NewSDKError(ErrCodeUnknown, nullptr, "fail to build ring, err is {}", ring.error()->Detail()));
  if ((*ring)->Size() == 0) {
    return Fail(NewSDKError(ErrCodeUnknown, nullptr, "fail to select from ring, err is {}", "ring is empty"));
  }
  std::uint64_t hash = criteria.HashValue;
  // A single point leaves nothing to choose, so the key is not hashed. Otherwise a non-empty
  // HashKey overrides HashValue and is hashed with the ring's function and seed.
  if ((*ring)->Size() > 1 && !criteria.HashKey.empty()) hash = algorithm::Murmur3X86_32(criteria.HashKey, kZqcstSeed);
  return targets.GetInstance((*ring)->Points()[(*ring)->Select(hash)].Member);
}

}  // namespace corvane::loadbalancer
