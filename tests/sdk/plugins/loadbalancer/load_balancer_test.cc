// The five load balancers over fake instance lists: weights, excluded
// instances, key stability, spread, and how many keys move when an instance leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/algorithm/hash_func.h"
#include "sdk/contracts/manager.h"
#include "sdk/model/value_context.h"
#include "sdk/plugins/loadbalancer/lb_config.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "support/fake_instances.h"

namespace corvane::loadbalancer {
namespace {

using ::corvane::testing::FakeInstance;
using ::corvane::testing::FakeServiceInstances;
using ::testing::HasSubstr;

// The service key for every fake list; the error texts expected below quote its namespace and
// name.
const ServiceKey kService{"Corvane", "corvane.discover"};

std::vector<std::shared_ptr<FakeInstance>> Instances(int count, std::uint32_t weight = 100) {
  std::vector<std::shared_ptr<FakeInstance>> instances;
  for (int i = 0; i < count; ++i) {
    instances.push_back(
        FakeInstance::Make("ins-" + std::to_string(i), "10.0.0." + std::to_string(i + 1), 8091, weight));
  }
  return instances;
}

// A cluster built with no metadata or location constraints, so every instance of the list is in
// it; callers that need no hash key keep the empty key and a value of 0.
Criteria CriteriaFor(const ServiceInstances& list, std::string key = "", std::uint64_t value = 0) {
  Criteria criteria;
  criteria.HashKey = std::move(key);
  criteria.HashValue = value;
  criteria.Cluster = NewCluster(SvcClusters::Of(list), nullptr);
  return criteria;
}

class LoadBalancerTest : public ::testing::Test {
 protected:
  // The balancers are registered and the configuration is filled with defaults, so each Init below
  // reads complete load-balancer settings from ctx_.
  void SetUp() override {
    RegisterLoadBalancers();
    config_.Init();
    config_.SetDefault();
    ctx_.Config = &config_;
  }

  // A balancer of each name, initialised with the context's settings.
  std::unique_ptr<LoadBalancer> Make(const std::string& name) {
    // Only the five names in kAllNames are mapped to a balancer type.
    std::unique_ptr<LoadBalancer> balancer;
    // The fixed seed 42 makes the weighted random draws repeat from run to run, so the tolerance
    // checks give the same result each time.
    if (name == kWeightedRandomName) balancer = std::make_unique<WeightedRandomBalancer>(42);
    if (name == kHashName) balancer = std::make_unique<HashBalancer>();
    if (name == kRingHashName) balancer = std::make_unique<RingHashBalancer>();
    if (name == kMaglevName) balancer = std::make_unique<MaglevBalancer>();
    if (name == kZqcstName) balancer = std::make_unique<ZqcstBalancer>();
    // Selectors are kept per plugin id, so each balancer needs its own.
    ctx_.PluginIndex = ++next_id_;
    // An Init failure is reported with the balancer name, but the balancer is still returned to
    // the test.
    EXPECT_TRUE(balancer->Init(ctx_).ok()) << name;
    return balancer;
  }

  // Returns the chosen instance id, or an empty string when the choice fails, so failed picks are
  // counted under "" in the tallies below.
  std::string Pick(LoadBalancer& balancer, const ServiceInstances& list, const std::string& key,
                   std::uint64_t value = 0) {
    Criteria criteria = CriteriaFor(list, key, value);
    auto chosen = ChooseInstance(balancer, criteria, list);
    EXPECT_TRUE(chosen.ok()) << balancer.Name() << ": " << (chosen.ok() ? "" : chosen.error()->Error());
    return chosen.ok() ? (*chosen)->GetId() : "";
  }

  ConfigurationImpl config_;
  InitContext ctx_;
  // Pre-incremented in Make, so the first balancer gets plugin id 1 and each later one gets a new
  // id.
  std::int32_t next_id_ = 0;
};

// kHashNames leaves out weighted random, because only key-driven balancers can be expected to map
// one key to one instance every time.
constexpr std::array kAllNames{kWeightedRandomName, kHashName, kRingHashName, kMaglevName, kZqcstName};
constexpr std::array kHashNames{kHashName, kRingHashName, kMaglevName, kZqcstName};

TEST(InstanceSetTest, EachSetKeepsWhatItsRuleAdmits) {
  auto open = std::make_shared<CircuitBreakerStatus>();
  open->Status = CircuitBreakerState::Open;
  auto half_open = std::make_shared<CircuitBreakerStatus>();
  half_open->Status = CircuitBreakerState::HalfOpen;
  auto closed = std::make_shared<CircuitBreakerStatus>();
  auto instances = Instances(7);
  instances[1]->isolated = true;
  instances[2]->weight = 0;
  instances[3]->healthy = false;
  instances[4]->breaker = open;
  instances[5]->breaker = half_open;
  instances[6]->breaker = closed;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);

  auto cluster = NewCluster(SvcClusters::Of(*list), nullptr);
  const ClusterValue& value = cluster->GetClusterValue();
  auto ids = [](const InstanceSet& set) {
    std::vector<std::string> out;
    for (const auto& instance : set.GetInstances()) out.push_back(instance->GetId());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(value.GetAllInstances()), (V{"ins-0", "ins-1", "ins-2", "ins-3", "ins-4", "ins-5", "ins-6"}));
  // Isolated ins-1 and zero-weight ins-2 are not selectable, while unhealthy ins-3 and instances
  // with any breaker state stay in.
  EXPECT_EQ(ids(value.GetSelectableInstances()), (V{"ins-0", "ins-3", "ins-4", "ins-5", "ins-6"}));
  // This set also drops unhealthy ins-3.
  EXPECT_EQ(ids(value.GetSelectableInstancesWithoutUnhealthy()), (V{"ins-0", "ins-4", "ins-5", "ins-6"}));
  // The available set drops ins-4, whose breaker is open, but keeps half-open ins-5 and closed
  // ins-6.
  EXPECT_EQ(ids(value.GetAvailableInstances()), (V{"ins-0", "ins-5", "ins-6"}));
  // The healthy set drops the half-open instance as well.
  EXPECT_EQ(ids(value.GetHealthyInstances()), (V{"ins-0", "ins-6"}));

  // The weighted indexes point into the full list: the available instances sit at positions 0, 5
  // and 6, and each has weight 100, so the accumulated weights are 100, 200 and 300.
  const auto& weighted = value.GetAvailableInstances().GetWeightedIndexes();
  ASSERT_EQ(weighted.size(), 3U);
  EXPECT_EQ(weighted[1].Index, 5U);
  EXPECT_EQ(weighted[2].AccumulateWeight, 300U);

  // By default the target set is the healthy set; IncludeHalfOpen widens it to the available set,
  // and with HasLimitedInstances also set it becomes the selectable-without-unhealthy set.
  EXPECT_EQ(&cluster->GetTargetSet(), &value.GetHealthyInstances());
  cluster->IncludeHalfOpen = true;
  EXPECT_EQ(&cluster->GetTargetSet(), &value.GetAvailableInstances());
  cluster->HasLimitedInstances = true;
  EXPECT_EQ(&cluster->GetTargetSet(), &value.GetSelectableInstancesWithoutUnhealthy());
  // Two clusters of one key share one value.
  EXPECT_EQ(&NewCluster(SvcClusters::Of(*list), nullptr)->GetClusterValue(), &value);
}

TEST(InstanceSetTest, MetadataAndLocationNarrowTheCluster) {
  auto instances = Instances(4);
  instances[0]->metadata = {{"env", "prod"}, {"set", "a"}};
  instances[1]->metadata = {{"env", "test"}, {"set", "a"}};
  instances[2]->metadata = {{"env", "prod"}};
  instances[2]->zone = "sz";
  instances[3]->zone = "gz";
  auto list = FakeServiceInstances::Make(kService, "r1", instances);
  auto ids = [&](const std::function<void(Cluster&)>& constrain) {
    auto cluster = NewCluster(SvcClusters::Of(*list), nullptr);
    constrain(*cluster);
    std::vector<std::string> out;
    for (const auto& instance : cluster->GetClusterValue().GetAllInstances().GetInstances())
      out.push_back(instance->GetId());
    return out;
  };
  using V = std::vector<std::string>;
  // Only ins-0 and ins-2 carry env=prod; ins-3 has no metadata and drops out.
  EXPECT_EQ(ids([](Cluster& c) { c.AddMetadata("env", "prod"); }), (V{"ins-0", "ins-2"}));
  // The expected result shows that two values for one key admit either value, while different keys
  // must all match; ins-2 has no "set" key, so it drops out.
  EXPECT_EQ(ids([](Cluster& c) {
              c.AddMetadata("env", "prod");
              c.AddMetadata("env", "test");
              c.AddMetadata("set", "a");
            }),
            (V{"ins-0", "ins-1"}));
  // Only zone "sz" is constrained; ins-0 and ins-1, which have no zone, stay in along with ins-2,
  // while ins-3 in "gz" is dropped.
  EXPECT_EQ(ids([](Cluster& c) { c.SetLocation({"", "sz", ""}); }), (V{"ins-0", "ins-1", "ins-2"}));
}

TEST_F(LoadBalancerTest, WeightedRandomDrawsFallOnAccumulatedWeights) {
  auto instances = Instances(2);
  instances[0]->weight = 1;
  instances[1]->weight = 3;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);
  auto cluster = NewCluster(SvcClusters::Of(*list), nullptr);
  const InstanceSet& targets = cluster->GetTargetSet();
  // The weights 1 and 3 accumulate to 1 and 4, and the expected picks show draws 0 and 1 on ins-0
  // and draws 2 and 3 on ins-1.
  const std::vector<std::pair<std::uint64_t, std::string>> draws = {
      {0, "ins-0"}, {1, "ins-0"}, {2, "ins-1"}, {3, "ins-1"}};
  for (const auto& [s, id] : draws) EXPECT_EQ(WeightedRandomBalancer::PickByDraw(targets, s)->GetId(), id) << s;
}

// The weights 100, 200 and 700 out of 1000 give expected shares of 0.1, 0.2 and 0.7, each checked
// within 0.03 over 50000 distinct keys.
TEST_F(LoadBalancerTest, PicksFollowWeightsWithinTolerance) {
  auto instances = Instances(3);
  instances[0]->weight = 100;
  instances[1]->weight = 200;
  instances[2]->weight = 700;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);
  // Ten virtual nodes for the heaviest instance spread keys coarsely; a finer ring shows the weights.
  auto ring = std::make_unique<RingHashConfig>();
  // This must be set before Make, because Init reads the ring settings from the configuration at
  // that point.
  ring->VnodeCount = 2000;
  ASSERT_TRUE(config_.GetConsumer().GetLoadbalancer().SetPluginConfig(kRingHashName, std::move(ring)).ok());
  constexpr int kPicks = 50000;
  for (const char* name : kAllNames) {
    auto balancer = Make(name);
    std::map<std::string, int> counts;
    for (int i = 0; i < kPicks; ++i) ++counts[Pick(*balancer, *list, "key-" + std::to_string(i))];
    EXPECT_NEAR(counts["ins-0"] / double(kPicks), 0.1, 0.03) << name;
    EXPECT_NEAR(counts["ins-1"] / double(kPicks), 0.2, 0.03) << name;
    EXPECT_NEAR(counts["ins-2"] / double(kPicks), 0.7, 0.03) << name;
  }
}

// Every instance is isolated, so nothing is selectable; each balancer must fail with
// ErrCodeAPIInstanceNotFound, and the detail names the service, the empty cluster and an instance
// count of 0.
TEST_F(LoadBalancerTest, NothingSelectableFailsNamingServiceClusterAndCount) {
  auto instances = Instances(3);
  for (auto& instance : instances) instance->isolated = true;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);
  for (const char* name : kAllNames) {
    auto balancer = Make(name);
    Criteria criteria = CriteriaFor(*list, "k");
    auto chosen = ChooseInstance(*balancer, criteria, *list);
    ASSERT_FALSE(chosen.ok()) << name;
    EXPECT_EQ(chosen.error()->ErrorCode(), ErrCodeAPIInstanceNotFound) << name;
    EXPECT_THAT(
        chosen.error()->Detail(),
        HasSubstr("instances of {namespace: \"Corvane\", service: \"corvane.discover\"} in cluster "
                  "{ComposedMetaValue: , Location: {region: , zone: , campus: }} all weight 0 (instance count 0)"))
        << name;
  }
}

// The two lists hold equal instances under revisions "r1" and "r2", so a rebuilt cluster must send
// a key to the same instance; more than 5 distinct picks out of 20 instances shows the keys are
// spread.
TEST_F(LoadBalancerTest, SameKeySameInstanceAcrossCallsAndRebuiltClusters) {
  auto first = FakeServiceInstances::Make(kService, "r1", Instances(20));
  auto rebuilt = FakeServiceInstances::Make(kService, "r2", Instances(20));
  for (const char* name : kHashNames) {
    auto balancer = Make(name);
    std::set<std::string> spread;
    for (int k = 0; k < 50; ++k) {
      const std::string key = "user-" + std::to_string(k);
      const std::string chosen = Pick(*balancer, *first, key);
      EXPECT_EQ(Pick(*balancer, *first, key), chosen) << name;
      EXPECT_EQ(Pick(*balancer, *rebuilt, key), chosen) << name;
      spread.insert(chosen);
    }
    EXPECT_GT(spread.size(), 5U) << name;
    // Without a key the hash value steers the choice; the "zqcst" ring holds 32-bit points.
    const int shift = std::string(name) == kZqcstName ? 32 : 0;
    std::set<std::string> by_value;
    for (std::uint64_t v = 0; v < 50; ++v) {
      // The multiplication wraps modulo 2^64 and scatters the 50 small values across the range;
      // the shift then brings them into 32 bits for the zqcst ring.
      const std::uint64_t value = (v * 0x9e3779b97f4a7c15ULL) >> shift;
      const std::string chosen = Pick(*balancer, *first, "", value);
      EXPECT_EQ(Pick(*balancer, *rebuilt, "", value), chosen) << name;
      by_value.insert(chosen);
    }
    EXPECT_GT(by_value.size(), 5U) << name;
  }
}

// Instance ins-3 is removed from 10; keys that were on ins-3 are skipped, and among the rest fewer
// than 0.05 of 20000 keys, that is under 1000, may change instance.
TEST_F(LoadBalancerTest, ConsistentBalancersMoveAboutOneNthOfKeysWhenAnInstanceLeaves) {
  constexpr int kInstances = 10;
  constexpr int kKeys = 20000;
  auto all = Instances(kInstances);
  auto before = FakeServiceInstances::Make(kService, "r1", all);
  auto remaining = all;
  remaining.erase(remaining.begin() + 3);
  auto after = FakeServiceInstances::Make(kService, "r2", remaining);
  // The hash and zqcst balancers are not held to this bound.
  for (const char* name : {kRingHashName, kMaglevName}) {
    auto balancer = Make(name);
    int moved = 0;
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      const std::string was = Pick(*balancer, *before, key);
      if (was != "ins-3" && Pick(*balancer, *after, key) != was) ++moved;
    }
    // Keys of the departed instance must move; of the others, almost none.
    EXPECT_LT(moved / double(kKeys), 0.5 / kInstances) << name;
  }
}

// With the default settings, the heaviest instance (300) gets 10 points, and one of weight 100
// gets about a third of that, 3.33, which comes out as 3.
TEST_F(LoadBalancerTest, RingHashGivesVirtualNodesInProportionToTheLargestWeight) {
  auto instances = Instances(2);
  instances[0]->weight = 300;
  instances[1]->weight = 100;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);
  RingHashBalancer balancer;
  // The balancer is built directly instead of through Make, so ctx_.PluginIndex is left as it is.
  ASSERT_TRUE(balancer.Init(ctx_).ok());
  auto cluster = NewCluster(SvcClusters::Of(*list), nullptr);
  auto ring = balancer.BuildRing(cluster->GetTargetSet(), kService);
  ASSERT_TRUE(ring.ok());
  std::map<std::size_t, int> per_member;
  for (const RingPoint& point : (*ring)->Points()) ++per_member[point.Member];
  EXPECT_EQ(per_member[0], 10);
  EXPECT_EQ(per_member[1], 3);
}

// Asking for three replicas must give three nodes that differ from the chosen instance and from
// each other, which makes four distinct ids.
TEST_F(LoadBalancerTest, RingHashReplicasAreDistinctOtherInstances) {
  auto list = FakeServiceInstances::Make(kService, "r1", Instances(5));
  auto balancer = Make(kRingHashName);
  for (int round = 0; round < 2; ++round) {  // the second round reads the cached replicas
    Criteria criteria = CriteriaFor(*list, "user-7");
    criteria.ReplicateInfo.Count = 3;
    auto chosen = ChooseInstance(*balancer, criteria, *list);
    ASSERT_TRUE(chosen.ok());
    std::set<std::string> ids{(*chosen)->GetId()};
    for (const auto& node : criteria.ReplicateInfo.Nodes) ids.insert(node->GetId());
    EXPECT_EQ(criteria.ReplicateInfo.Nodes.size(), 3U);
    EXPECT_EQ(ids.size(), 4U);
  }
}

TEST_F(LoadBalancerTest, ARingOfOnePointAnswersWithoutHashing) {
  // Only the single virtual-node key hashes, so building the ring succeeds; "any key" would fail
  // if it were hashed, so a successful pick shows that a one-point ring answers without hashing
  // the request key.
  algorithm::RegisterHashFunc("failing", [](std::string_view bytes, std::uint32_t) -> Result<std::uint64_t> {
    if (bytes == "ins-00") return 1;  // the one virtual node
    return Fail("cannot hash");
  });
  auto ring_settings = std::make_unique<RingHashConfig>();
  ring_settings->HashFunction = "failing";
  ring_settings->VnodeCount = 1;
  ASSERT_TRUE(config_.GetConsumer().GetLoadbalancer().SetPluginConfig(kRingHashName, std::move(ring_settings)).ok());
  auto list = FakeServiceInstances::Make(kService, "r1", Instances(1));
  auto balancer = Make(kRingHashName);
  EXPECT_EQ(Pick(*balancer, *list, "any key"), "ins-0");
}

TEST_F(LoadBalancerTest, SettingsAreCheckedAndTheHashFunctionResolved) {
  struct Case {
    std::int64_t table_size;
    bool ok;
  };
  // Sizes 4 and 1 fail the prime check, and 2, 3 and 65537 pass; the expectations show that
  // SetDefault keeps the given size.
  for (const Case& c : {Case{4, false}, Case{2, true}, Case{3, true}, Case{65537, true}, Case{1, false}}) {
    MaglevConfig maglev;
    maglev.TableSize = c.table_size;
    maglev.SetDefault();
    const auto st = maglev.Verify();
    EXPECT_EQ(st.ok(), c.ok) << c.table_size;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "maglev.tableSize must be prime");
    }
  }
  // Only a positive count of virtual nodes passes.
  for (const int vnodes : {-1, 0, 1}) {
    RingHashConfig ring;
    ring.VnodeCount = vnodes;
    const auto st = ring.Verify();
    EXPECT_EQ(st.ok(), vnodes > 0) << vnodes;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "ringhash.vnodeCount must be greater than 0");
    }
  }
  // An unknown hash function name makes Init fail with ErrCodeAPIInvalidArgument, and the message
  // wraps the "not found" text that GetHashFunc returns.
  auto hash = std::make_unique<HashConfig>();
  hash->HashFunction = "crc7";
  ASSERT_TRUE(config_.GetConsumer().GetLoadbalancer().SetPluginConfig(kHashName, std::move(hash)).ok());
  HashBalancer balancer;
  const auto st = balancer.Init(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
  EXPECT_EQ(st.error()->Error(),
            "Corvane-1001(ErrCodeAPIInvalidArgument): fail to init hashFunc, cause: hashFunc crc7 not found");
}

TEST_F(LoadBalancerTest, ManagerBalancersMayChooseHalfOpenInstancesAndTheEntryReleasesTheCluster) {
  auto instances = Instances(1);
  auto half_open = std::make_shared<CircuitBreakerStatus>();
  half_open->Status = CircuitBreakerState::HalfOpen;
  instances[0]->breaker = half_open;
  auto list = FakeServiceInstances::Make(kService, "r1", instances);

  auto raw = Make(kWeightedRandomName);
  Criteria direct = CriteriaFor(*list);
  // Called directly, the balancer targets the healthy set, which leaves out the half-open
  // instance, so the pick fails; afterwards the criteria no longer holds the cluster.
  EXPECT_FALSE(ChooseInstance(*raw, direct, *list).ok());
  EXPECT_EQ(direct.Cluster, nullptr);

  PluginManager plugins;
  ValueContext values;
  ctx_.Plugins = &plugins;
  ctx_.ValueCtx = &values;
  const std::array types{TypeLoadBalancer};
  ASSERT_TRUE(plugins.InitPlugins(types, nullptr, {}, ctx_).ok());
  // The balancer obtained from the manager picks the same half-open instance that the direct call
  // could not.
  auto proxied = plugins.GetPluginAs<LoadBalancer>(TypeLoadBalancer, kWeightedRandomName);
  ASSERT_TRUE(proxied.ok());
  Criteria criteria = CriteriaFor(*list);
  auto chosen = ChooseInstance(**proxied, criteria, *list);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((*chosen)->GetId(), "ins-0");

  Criteria without_cluster;
  // Through the manager, criteria without a cluster are refused with ErrCodeAPIInvalidArgument,
  // and the detail names the service.
  auto refused = ChooseInstance(**proxied, without_cluster, *list);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
  EXPECT_EQ(refused.error()->Detail(),
            "cluster is nil for loadBalance for {namespace: \"Corvane\", service: \"corvane.discover\"}");
  (void)plugins.DestroyPlugins();
}

}  // namespace
}  // namespace corvane::loadbalancer
