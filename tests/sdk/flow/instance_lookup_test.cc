// The engine's instance look-ups against a scripted registry: data that comes
// with a load, data that never comes, services that do not exist, empty
// lists, a stale cluster, redirects and the persisted-cache fall-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "corvane/config/configuration_impl.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/flow/data/sync_resources.h"
#include "sdk/flow/discovery_engine.h"
#include "sdk/flow/instance_lookup_flow.h"
#include "sdk/plugins/loadbalancer/load_balancers.h"
#include "support/fake_instances.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::FakeInstance;
using ::corvane::testing::FakeServiceInstances;

// Two services in one namespace; the redirect tests send calls from the first to the second.
const ServiceKey kGateway{"Corvane", "corvane.pushgateway"};
const ServiceKey kOther{"Corvane", "corvane.other"};

// A rule that reports itself initialised but not existing, so rule look-ups finish at once with
// nothing to apply.
class EmptyRule final : public ServiceRule {
 public:
  std::string GetRevision() const override { return ""; }
  std::uint64_t GetHashValue() const override { return 0; }
  bool IsInitialized() const override { return true; }
  bool IsNotExists() const override { return true; }
  bool IsCacheLoaded() const override { return false; }
  EventType GetType() const override { return EventRouting; }
  const google::protobuf::Message* GetValue() const override { return nullptr; }
  std::string GetValidateError() const override { return ""; }
};

// Serves what a test stores: a load of a key whose data is "online" fires at
// once and makes the data visible; "backup" data is visible only with the cache.
class ScriptedRegistry final : public PluginBase, public LocalRegistry {
 public:
  // Stored only; the list becomes visible to GetInstances after a LoadInstances of that key.
  void Online(const ServiceKey& key, ServiceInstancesPtr list) {
    std::lock_guard lock(mu_);
    online_[key] = std::move(list);
  }
  // A newer list, as a server push brings it.
  void Push(const ServiceKey& key, ServiceInstancesPtr list) {
    // Visible at once without a load, and a later load would also return it.
    std::lock_guard lock(mu_);
    online_[key] = list;
    loaded_[key] = std::move(list);
  }
  // Returned only when the caller includes the cache and nothing has been loaded for the key.
  void Backup(const ServiceKey& key, ServiceInstancesPtr list) {
    std::lock_guard lock(mu_);
    backup_[key] = std::move(list);
  }
  // Counts loads across all keys.
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

  // Looks at loaded data first, then at the backup when the cache is included, else returns an
  // empty list marked uninitialised; the third argument is ignored.
  ServiceInstancesPtr GetInstances(const ServiceKey& key, bool include_cache, bool) override {
    std::lock_guard lock(mu_);
    if (auto it = loaded_.find(key); it != loaded_.end()) return it->second;
    if (include_cache) {
      if (auto it = backup_.find(key); it != backup_.end()) return it->second;
    }
    auto empty = FakeServiceInstances::Make(key, "", {});
    empty->initialized = false;
    return empty;
  }
  // Every call counts. Online data is copied into loaded_ and the notifier fires before it is
  // returned, so a waiter never blocks for it.
  SDKResult<std::shared_ptr<Notifier>> LoadInstances(const ServiceKey& key) override {
    std::lock_guard lock(mu_);
    ++loads_;
    auto notifier = std::make_shared<Notifier>();
    if (auto it = online_.find(key); it != online_.end()) {
      loaded_[key] = it->second;
      notifier->Notify();
    }
    return notifier;  // never fires for data that is not online
  }
  SDKStatus UpdateInstances(const ServiceUpdateRequest&) override { return {}; }
  ServiceRulePtr GetServiceRouteRule(const ServiceKey&, bool) override { return std::make_shared<EmptyRule>(); }
  // The non-instance loads all return a notifier that has already fired.
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRouteRule(const ServiceKey&) override { return Fired(); }
  ServiceRulePtr GetServiceRateLimitRule(const ServiceKey&, bool) override { return std::make_shared<EmptyRule>(); }
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRateLimitRule(const ServiceKey&) override { return Fired(); }
  ServiceRulePtr GetServiceRule(const ServiceEventKey&, bool) override { return std::make_shared<EmptyRule>(); }
  SDKResult<std::shared_ptr<Notifier>> LoadServiceRule(const ServiceEventKey&) override { return Fired(); }
  ServicesValuePtr GetServicesByMeta(const ServiceKey&, bool) override { return nullptr; }
  SDKResult<std::shared_ptr<Notifier>> LoadServices(const ServiceKey&) override { return Fired(); }
  void WatchService(const ServiceEventKey&) override {}
  void UnwatchService(const ServiceEventKey&) override {}
  SDKStatus PersistMessage(const std::string&, const google::protobuf::Message&) override { return {}; }
  SDKStatus LoadPersistedMessage(const std::string&, google::protobuf::Message&) override { return {}; }

 private:
  // Builds a notifier that has already fired, so any wait on it ends at once.
  static SDKResult<std::shared_ptr<Notifier>> Fired() {
    auto notifier = std::make_shared<Notifier>();
    notifier->Notify();
    return notifier;
  }

  std::mutex mu_;
  // online_ holds what a load may bring, backup_ what is read only with the cache, and loaded_
  // what GetInstances currently sees.
  std::map<ServiceKey, ServiceInstancesPtr> online_, backup_, loaded_;
  int loads_ = 0;
};

// Sends every call for `from` to `to`.
class RedirectRouter final : public PluginBase, public ServiceRouter {
 public:
  // Decides by the first instance's service name only; the namespace is not compared.
  RedirectRouter(ServiceKey from, ServiceKey to) : from_(std::move(from)), to_(std::move(to)) {}
  std::string Name() const override { return "redirectRouter"; }
  SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) override {
    RouteCluster output = input;
    // Input instances stay as they are; only the redirect target is set.
    if (!input.Instances.empty() && input.Instances.front()->GetService() == from_.Service)
      output.RedirectedService = to_;
    return output;
  }

 private:
  ServiceKey from_, to_;
};

// Lets only the instance with `id` through.
class OnlyRouter final : public PluginBase, public ServiceRouter {
 public:
  // The output cluster is built fresh, so only instances whose id matches carry over from the
  // input.
  explicit OnlyRouter(std::string id) : id_(std::move(id)) {}
  std::string Name() const override { return "onlyRouter"; }
  SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) override {
    RouteCluster output;
    for (const auto& instance : input.Instances) {
      if (instance->GetId() == id_) output.Instances.push_back(instance);
    }
    return output;
  }

 private:
  std::string id_;
};

// Lets every instance but `dropped` through and counts its calls; `pure`
// says whether it answers from its input alone.
class CountingRouter final : public PluginBase, public ServiceRouter {
 public:
  // calls is atomic, so counts stay correct if the flow routes from several threads.
  CountingRouter(std::string dropped, bool pure) : dropped_(std::move(dropped)), pure_(pure) {}
  std::string Name() const override { return "countingRouter"; }
  // pure true reports that the answer depends on the input alone.
  bool AnswersFromInputAlone() const override { return pure_; }
  SDKResult<RouteCluster> GetFilteredInstances(const RouteCluster& input) override {
    ++calls;
    RouteCluster output;
    for (const auto& instance : input.Instances) {
      if (instance->GetId() != dropped_) output.Instances.push_back(instance);
    }
    return output;
  }
  std::atomic<int> calls{0};

 private:
  std::string dropped_;
  bool pure_;
};

std::shared_ptr<FakeServiceInstances> Gateways(ServiceKey key, std::string revision, int count) {
  std::vector<std::shared_ptr<FakeInstance>> instances;
  for (int i = 0; i < count; ++i) {
    instances.push_back(FakeInstance::Make("gw-" + std::to_string(i), "10.1.0." + std::to_string(i + 1), 8090, 100));
  }
  return FakeServiceInstances::Make(std::move(key), std::move(revision), std::move(instances));
}

class InstanceLookupTest : public ::testing::Test {
 protected:
  // A 50ms timeout and a 1ms retry interval keep waits for data that never comes short.
  void SetUp() override {
    loadbalancer::RegisterLoadBalancers();
    config_.Init();
    config_.GetGlobal().GetAPI().SetTimeout(50ms);
    config_.GetGlobal().GetAPI().SetRetryInterval(1ms);
    config_.SetDefault();
    balancer_ = std::make_shared<loadbalancer::WeightedRandomBalancer>(7);
  }

  // The balancer and routers are read when Flow is called, so a test that replaces balancer_ must
  // build its flow afterwards.
  InstanceLookupFlow Flow(std::vector<std::shared_ptr<ServiceRouter>> routers = {}) {
    return InstanceLookupFlow(
        InstanceLookupFlow::Deps{&config_, nullptr, registry_, std::move(routers), nullptr, balancer_});
  }

  // Only namespace and service are set; every other field keeps its default.
  static GetOneInstanceRequest Request(const ServiceKey& key) {
    GetOneInstanceRequest request;
    request.Namespace = key.Namespace;
    request.Service = key.Service;
    return request;
  }

  ConfigurationImpl config_;
  std::shared_ptr<ScriptedRegistry> registry_ = std::make_shared<ScriptedRegistry>();
  std::shared_ptr<LoadBalancer> balancer_;
};

TEST_F(InstanceLookupTest, OneInstanceOfALoadedService) {
  registry_->Online(kGateway, Gateways(kGateway, "r1", 3));
  auto flow = Flow();
  // The first lookup loads the online data and then reads it.
  auto one = flow.SyncGetOneInstance(Request(kGateway));
  ASSERT_TRUE(one.ok()) << one.error()->Error();
  ASSERT_NE(one->GetInstance(), nullptr);
  EXPECT_THAT(one->GetInstance()->GetId(), ::testing::StartsWith("gw-"));
  EXPECT_EQ(one->Revision, "r1");
  // 300 is three instances of weight 100.
  EXPECT_EQ(one->TotalWeight, 300U);
  EXPECT_EQ(registry_->Loads(), 1);
  // Loaded data is read without another load.
  ASSERT_TRUE(flow.SyncGetOneInstance(Request(kGateway)).ok());
  EXPECT_EQ(registry_->Loads(), 1);
}

TEST_F(InstanceLookupTest, FailuresCarryTheirCodes) {
  // A list flagged as not existing gives service-not-found.
  auto missing = Gateways(kOther, "r1", 0);
  missing->not_exists = true;
  registry_->Online(kOther, missing);
  const ServiceKey empty_key{"Corvane", "corvane.empty"};
  // An existing service with no instances gives instance-not-found, with the weight detail.
  registry_->Online(empty_key, Gateways(empty_key, "r1", 0));
  // Never online, so its load notifier never fires and the lookup times out.
  const ServiceKey silent{"Corvane", "corvane.silent"};
  auto flow = Flow();

  struct Case {
    ServiceKey key;
    ErrCode code;
    std::string text;
  };
  for (const Case& c : {Case{kOther, ErrCodeServiceNotFound, "not found"},
                        Case{empty_key, ErrCodeAPIInstanceNotFound, "all weight 0 (instance count 0)"},
                        Case{silent, ErrCodeAPITimeoutError, "retry times exceed 1 in SyncGetResources"}}) {
    auto request = Request(c.key);
    // One retry, as the expected timeout text shows.
    request.RetryCount = 1;
    auto one = flow.SyncGetOneInstance(request);
    ASSERT_FALSE(one.ok()) << c.key.Service;
    EXPECT_EQ(one.error()->ErrorCode(), c.code) << c.key.Service;
    EXPECT_THAT(one.error()->Detail(), ::testing::HasSubstr(c.text)) << c.key.Service;
  }
}

TEST_F(InstanceLookupTest, NoRetryWaitsOnceThenTheBackupServes) {
  const ServiceKey silent{"Corvane", "corvane.silent"};
  registry_->Backup(silent, Gateways(silent, "from-disk", 1));
  CommonInstancesRequest record;
  GetAllInstancesRequest all;
  all.Namespace = silent.Namespace;
  all.Service = silent.Service;
  // With no retry, the 50ms wait happens once before the backup is read.
  all.RetryCount = 0;
  InitByGetAllRequest(record, all, config_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SyncGetResources(*registry_, ResourceSlots::Of(record)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // one full wait
  ASSERT_NE(record.DstInstances, nullptr);
  EXPECT_EQ(record.DstInstances->GetRevision(), "from-disk");
  // The backup was used, and the trigger for destination instances is switched off.
  EXPECT_FALSE(record.Trigger.EnableDstInstances);
}

TEST_F(InstanceLookupTest, AStaleClusterIsRebuiltOnTheCurrentRevision) {
  auto list = Gateways(kGateway, "r1", 2);
  registry_->Online(kGateway, list);
  auto flow = Flow();
  ASSERT_TRUE(flow.SyncGetOneInstance(Request(kGateway)).ok());
  // The same list object now stands for a newer revision: its clusters are stale.
  list->revision = "r2";
  auto one = flow.SyncGetOneInstance(Request(kGateway));
  ASSERT_TRUE(one.ok());
  ASSERT_NE(one->Cluster, nullptr);
  EXPECT_EQ(one->Cluster->GetRevision(), "r2");
  EXPECT_FALSE(one->Cluster->Reuse);
}

// Keeps the cluster of every choice and, like the manager's proxy, may say that
// half-open instances take part (then it expects a cluster that says so).
class ClusterKeeper final : public PluginBase, public LoadBalancer {
 public:
  explicit ClusterKeeper(bool half_open) : half_open_(half_open) {}
  // Keeps every cluster it is given and picks the first target, or fails when the target set is
  // empty.
  SDKResult<InstancePtr> ChooseInstance(Criteria& criteria, const ServiceInstances&) override {
    seen.push_back(criteria.Cluster);
    const InstanceSet& targets = criteria.Cluster->GetTargetSet();
    if (targets.Empty()) return Fail(NewSDKError(ErrCodeAPIInstanceNotFound, nullptr, "none"));
    return targets.GetInstance(0);
  }
  bool IncludesHalfOpen() const override { return half_open_; }
  std::vector<ClusterPtr> seen;

 private:
  bool half_open_;
};

// Warm choices of one revision share one cluster per metadata and half-open
// switch, never write it, and a new revision brings new ones.
TEST_F(InstanceLookupTest, WarmChoicesShareAClusterUntilTheRevisionChanges) {
  // gw-0 is half-open, and only gw-2 carries env=prod; all three share one host on different
  // ports.
  auto list = [](const std::string& revision) {
    std::vector<std::shared_ptr<FakeInstance>> instances;
    for (int i = 0; i < 3; ++i) {
      instances.push_back(FakeInstance::Make("gw-" + std::to_string(i), "10.1.0.1", 80 + i, 100));
    }
    instances[0]->breaker = std::make_shared<CircuitBreakerStatus>(
        CircuitBreakerStatus{.CircuitBreaker = "test", .Status = CircuitBreakerState::HalfOpen});
    instances[2]->metadata = {{"env", "prod"}};
    return FakeServiceInstances::Make(kGateway, revision, std::move(instances));
  };
  // Push makes the list visible with no load.
  registry_->Push(kGateway, list("r1"));
  for (const bool half_open : {false, true}) {
    auto keeper = std::make_shared<ClusterKeeper>(half_open);
    // balancer_ is replaced before Flow reads it.
    balancer_ = keeper;
    auto flow = Flow();
    auto with_env = Request(kGateway);
    with_env.Metadata = {{"env", "prod"}};
    for (int call = 0; call < 2; ++call) {
      auto plain = flow.SyncChooseInstance(Request(kGateway));
      ASSERT_TRUE(plain.ok()) << plain.error()->Error();
      // Instance gw-0 is half-open: only a choice that lets such instances in gets it.
      EXPECT_EQ((*plain)->GetId(), half_open ? "gw-0" : "gw-1");
      auto one = flow.SyncGetOneInstance(with_env);
      ASSERT_TRUE(one.ok()) << one.error()->Error();
      EXPECT_EQ(one->GetInstance()->GetId(), "gw-2");
      EXPECT_FALSE(one->Cluster->Reuse);
    }
    // Four choices: seen[0] and seen[2] are plain, seen[1] and seen[3] asked for env=prod.
    ASSERT_EQ(keeper->seen.size(), 4U);
    EXPECT_EQ(keeper->seen[0], keeper->seen[2]);
    EXPECT_EQ(keeper->seen[1], keeper->seen[3]);
    EXPECT_NE(keeper->seen[0], keeper->seen[1]);
    EXPECT_EQ(keeper->seen[0]->IncludeHalfOpen, half_open);
    EXPECT_EQ(keeper->seen[1]->GetMetaCount(), 1);

    // A new revision must bring a new cluster.
    registry_->Push(kGateway, list("r2"));
    ASSERT_TRUE(flow.SyncChooseInstance(Request(kGateway)).ok());
    EXPECT_EQ(keeper->seen.back()->GetRevision(), "r2");
    EXPECT_NE(keeper->seen.back(), keeper->seen[0]);
    // Restores r1 so the next round starts from the same revision.
    registry_->Push(kGateway, list("r1"));
  }
}

TEST_F(InstanceLookupTest, ARedirectIsFollowedOnceAndASecondOneFails) {
  registry_->Online(kGateway, Gateways(kGateway, "r1", 1));
  registry_->Online(kOther, Gateways(kOther, "r1", 1));
  // One redirect, gateway to other, is followed.
  auto flow = Flow({std::make_shared<RedirectRouter>(kGateway, kOther)});
  auto one = flow.SyncGetOneInstance(Request(kGateway));
  ASSERT_TRUE(one.ok()) << one.error()->Error();
  EXPECT_EQ(one->ServiceInfo.Service, kOther.Service);

  auto looping =
      Flow({std::make_shared<RedirectRouter>(kGateway, kOther), std::make_shared<RedirectRouter>(kOther, kGateway)});
  auto refused = looping.SyncGetOneInstance(Request(kGateway));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->ErrorCode(), ErrCodeInvalidRule);
  EXPECT_EQ(refused.error()->Detail(),
            "redirect times exceed 1 in route rule, service corvane.pushgateway, namespace Corvane");
}

TEST_F(InstanceLookupTest, TheChoiceComesFromTheRoutedInstancesThatCarryTheRequestedMetadata) {
  // gw-0 has no metadata, gw-1 has env=prod and zone=a, and gw-2 has env=test.
  std::vector<std::shared_ptr<FakeInstance>> instances;
  for (int i = 0; i < 3; ++i)
    instances.push_back(FakeInstance::Make("gw-" + std::to_string(i), "10.1.0.1", 80 + i, 100));
  instances[1]->metadata = {{"env", "prod"}, {"zone", "a"}};
  instances[2]->metadata = {{"env", "test"}};
  registry_->Online(kGateway, FakeServiceInstances::Make(kGateway, "r1", std::move(instances)));
  struct Case {
    const char* name;
    std::map<std::string, std::string> metadata;
    std::string only_routed;  // empty: every instance routed
    std::string chosen;       // empty: no instance qualifies
  };
  for (const Case& c : {Case{"metadata picks one", {{"env", "prod"}}, "", "gw-1"},
                        Case{"all metadata must match", {{"env", "prod"}, {"zone", "a"}}, "", "gw-1"},
                        Case{"router keeps one", {}, "gw-2", "gw-2"},
                        Case{"metadata outside the routed part", {{"env", "prod"}}, "gw-2", ""},
                        Case{"no instance carries it", {{"env", "dev"}}, "", ""}}) {
    std::vector<std::shared_ptr<ServiceRouter>> routers;
    if (!c.only_routed.empty()) routers.push_back(std::make_shared<OnlyRouter>(c.only_routed));
    auto flow = Flow(routers);
    // Twenty draws, so a random pick outside the expected instance would show.
    for (int draw = 0; draw < 20; ++draw) {
      auto request = Request(kGateway);
      request.Metadata = c.metadata;
      auto one = flow.SyncGetOneInstance(request);
      if (c.chosen.empty()) {
        ASSERT_FALSE(one.ok()) << c.name;
        EXPECT_EQ(one.error()->ErrorCode(), ErrCodeAPIInstanceNotFound) << c.name;
        // A failing case fails on its first draw, so the other draws are skipped.
        break;
      }
      ASSERT_TRUE(one.ok()) << c.name << ": " << one.error()->Error();
      ASSERT_EQ(one->GetInstance()->GetId(), c.chosen) << c.name;
    }
  }
}

// A router that answers from its input alone routes each instance list once;
// metadata still narrows every call, and a new list is routed again.
TEST_F(InstanceLookupTest, AnswersOfInputOnlyRoutersAreKeptPerInstanceList) {
  // gw-0 and gw-1 carry env=prod, and gw-2 carries env=test.
  const auto list = [](const std::string& revision) {
    std::vector<std::shared_ptr<FakeInstance>> instances;
    for (int i = 0; i < 3; ++i) {
      instances.push_back(FakeInstance::Make("gw-" + std::to_string(i), "10.1.0.1", 80 + i, 100));
      instances.back()->metadata = {{"env", i == 2 ? "test" : "prod"}};
    }
    return FakeServiceInstances::Make(kGateway, revision, std::move(instances));
  };
  for (const bool pure : {true, false}) {
    registry_->Push(kGateway, list("r1"));
    // The router drops gw-0 on every call.
    auto router = std::make_shared<CountingRouter>("gw-0", pure);
    auto flow = Flow({router});
    for (int draw = 0; draw < 10; ++draw) {
      auto request = Request(kGateway);
      // Odd draws ask for env=test, which only gw-2 carries.
      if (draw % 2 == 1) request.Metadata = {{"env", "test"}};
      auto one = flow.SyncGetOneInstance(request);
      ASSERT_TRUE(one.ok()) << one.error()->Error();
      EXPECT_NE(one->GetInstance()->GetId(), "gw-0") << "pure " << pure;
      if (draw % 2 == 1) {
        EXPECT_EQ(one->GetInstance()->GetId(), "gw-2") << "pure " << pure;
      }
    }
    // A pure router is called once for ten draws on one list; an impure one is called on every
    // draw.
    EXPECT_EQ(router->calls, pure ? 1 : 10);
    // A new list is routed again, adding one call in either mode.
    registry_->Push(kGateway, list("r2"));
    auto fresh = flow.SyncGetOneInstance(Request(kGateway));
    ASSERT_TRUE(fresh.ok()) << fresh.error()->Error();
    EXPECT_EQ(fresh->Revision, "r2");
    EXPECT_EQ(router->calls, pure ? 2 : 11);
  }
}

TEST_F(InstanceLookupTest, StopEndsAWaitAtOnce) {
  // A one-hour timeout, so only Stop can end the wait quickly.
  config_.GetGlobal().GetAPI().SetTimeout(1h);
  const ServiceKey silent{"Corvane", "corvane.silent"};
  auto flow = Flow();
  flow.Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flow.SyncGetOneInstance(Request(silent)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Keeps the API calls the engine reports.
class CallRecorder final : public PluginBase, public StatReporter {
 public:
  // Only API call stats are kept; other metric types are ignored, and any_cast throws if the value
  // is not an APICallResult.
  SDKStatus ReportStat(MetricType type, const std::any& value) override {
    if (type != SDKAPIStat) return {};
    std::lock_guard lock(mu_);
    const auto& call = std::any_cast<const APICallResult&>(value);
    calls_.emplace_back(call.APICall, call.RetStatus);
    return {};
  }
  StatInfo Info() override { return {}; }
  std::vector<std::pair<ApiOperation, std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<ApiOperation, std::string>> calls_;
};

// The manager as far as the engine uses it once the plugins are picked: the event subscribers.
class SubscribersOnly final : public Supplier {
 public:
  // Any plugin request fails: the engine gets its plugins through Plugins instead.
  SDKResult<std::shared_ptr<Plugin>> GetPlugin(PluginType, const std::string& name) const override {
    return Fail(NewSDKError(ErrCodeAPIInvalidConfig, nullptr, "no plugin {}", name));
  }
  SDKResult<std::vector<std::shared_ptr<Plugin>>> GetPlugins(PluginType) const override {
    return std::vector<std::shared_ptr<Plugin>>{};
  }
  std::vector<std::string> GetPluginsByType(PluginType) const override { return {}; }
  SDKResult<std::shared_ptr<Plugin>> GetPluginById(std::int32_t) const override {
    return Fail(NewSDKError(ErrCodePluginError, nullptr, "none"));
  }
  void RegisterEventSubscriber(PluginEventType, PluginEventHandler) override {}
  const std::vector<PluginEventHandler>& GetEventSubscribers(PluginEventType) const override {
    static const std::vector<PluginEventHandler> none;
    return none;
  }
};

// Every operation reports one call with its outcome, failed ones included.
TEST_F(InstanceLookupTest, TheEngineRecordsEveryCallWithItsOutcome) {
  // The circuit breaker is disabled for this engine test.
  config_.GetConsumer().GetCircuitBreaker().SetEnable(false);
  registry_->Online(kGateway, Gateways(kGateway, "r1", 2));
  auto recorder = std::make_shared<CallRecorder>();
  SubscribersOnly supplier;
  DiscoveryEngine::Plugins plugins;
  plugins.Registry = registry_;
  plugins.Reporters = {recorder};
  plugins.Balancer = balancer_;
  DiscoveryEngine engine;
  ASSERT_TRUE(engine.Init(config_, supplier, plugins).ok());

  EXPECT_TRUE(engine.SyncGetOneInstance(Request(kGateway)).ok());
  EXPECT_TRUE(engine.SyncGetInstances({.Service = kGateway.Service, .Namespace = kGateway.Namespace}).ok());
  // A service that never loads fails and is reported as a failed call.
  EXPECT_FALSE(engine.SyncGetOneInstance(Request({"Corvane", "corvane.silent"})).ok());
  EXPECT_TRUE(engine.InitCalleeService(kGateway).ok());
  EXPECT_TRUE(engine.SyncGetServiceRule(EventRouting, kGateway).ok());
  // An empty call result is refused and reported as failed.
  EXPECT_FALSE(engine.SyncUpdateServiceCallResult({}).ok());
  using enum ApiOperation;
  EXPECT_THAT(recorder->Calls(), ::testing::ElementsAre(std::pair(ApiGetOneInstance, std::string("success")),
                                                        std::pair(ApiGetInstances, std::string("success")),
                                                        std::pair(ApiGetOneInstance, std::string("fail")),
                                                        std::pair(ApiInitCalleeServices, std::string("success")),
                                                        std::pair(ApiGetRouteRule, std::string("success")),
                                                        std::pair(ApiUpdateServiceCallResult, std::string("fail"))));
  // Stop first, then Destroy.
  engine.Stop();
  engine.Destroy();
}

TEST(DiscoveryEngineTest, RefusesEveryCallUntilInitialised) {
  DiscoveryEngine engine;
  // Before Init, every call fails with an invalid-state error.
  EXPECT_EQ(engine.SyncGetOneInstance(OneInstanceRequest{}).error()->ErrorCode(), ErrCodeInvalidStateError);
  EXPECT_EQ(engine.SyncRegister(InstanceRegisterRequest{}).error()->ErrorCode(), ErrCodeInvalidStateError);
}

}  // namespace
}  // namespace corvane
