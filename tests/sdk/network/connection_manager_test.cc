// The connection manager against a fake connection creator and a fake engine
// look-up: address choice, reference counting, readiness and the switch routine.
#include "sdk/network/connection_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "support/capturing_logger.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dials nothing: remembers which addresses were asked for and which connections were closed.
class FakeCreator final : public ConnCreator {
 public:
  // Close appends this connection's address to the creator's closed list under the creator's
  // mutex, so closes from any thread are counted.
  class FakeConn final : public ClosableConn {
   public:
    FakeConn(FakeCreator& creator, std::string address) : creator_(creator), address_(std::move(address)) {}
    void Close() override {
      std::lock_guard lock(creator_.mu_);
      creator_.closed_.push_back(address_);
    }

   private:
    FakeCreator& creator_;
    std::string address_;
  };

  // Records every dial, failed ones included, before refusing any address marked with FailFor.
  Result<std::unique_ptr<ClosableConn>> CreateConnection(const std::string& address, Duration, ClientInfo&) override {
    std::lock_guard lock(mu_);
    dialed_.push_back(address);
    if (failing_.count(address) > 0) return Fail("connection refused");
    return std::unique_ptr<ClosableConn>(std::make_unique<FakeConn>(*this, address));
  }
  std::string Name() const override { return "fake"; }

  void FailFor(const std::string& address) {
    std::lock_guard lock(mu_);
    failing_.insert(address);
  }
  std::vector<std::string> Dialed() const {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  std::size_t ClosedCount() const {
    std::lock_guard lock(mu_);
    return closed_.size();
  }

 private:
  // Guards all three lists, because the manager dials and closes connections from its own threads
  // as well as from the test's.
  mutable std::mutex mu_;
  std::vector<std::string> dialed_;
  std::vector<std::string> closed_;
  std::set<std::string> failing_;
};

// Hands out its instances in turn and remembers the last request.
class FakeLookup final : public OneInstanceLookup {
 public:
  // Instances are handed out round robin: each request takes the next index modulo the list size.
  explicit FakeLookup(std::vector<ServerInstance> instances) : instances_(std::move(instances)) {}

  SDKResult<ServerInstance> SyncGetOneInstance(const OneInstanceRequest& request) override {
    std::lock_guard lock(mu_);
    // The last request is kept so that tests can inspect exactly what the manager asked the engine
    // for.
    last_ = request;
    return instances_[next_++ % instances_.size()];
  }
  OneInstanceRequest Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ServerInstance> instances_;
  std::size_t next_ = 0;
  OneInstanceRequest last_;
};

// The built-in server list; IndexOf maps a returned address back to its position here.
const std::vector<std::string> kAddresses = {"10.0.0.1:8091", "10.0.0.2:8091", "10.0.0.3:8091"};
const ServiceKey kDiscoverKey{"Corvane", "corvane.discover"};
// The text the manager prints for the discover cluster's service, reused to build expected
// messages.
constexpr const char* kDiscoverService =
    "{ServiceKey: {namespace: \"Corvane\", service: \"corvane.discover\"}, ClusterType: discover}";

class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures the network logger's lines so tests can assert on what the manager logs.
    network_log_ = testing::InstallCapturingLogger(&log::ConfigNetworkLogger);
    ASSERT_NE(network_log_, nullptr);
    config_.Init();
    config_.GetGlobal().GetServerConnector().SetAddresses(kAddresses);
    // An empty monitor namespace leaves the monitor cluster unconfigured, which the cluster-type
    // test relies on.
    config_.GetGlobal().GetSystem().GetMonitorCluster().SetNamespace("");
  }

  void WithDiscoverCluster() {
    config_.GetGlobal().GetSystem().GetDiscoverCluster().SetNamespace(kDiscoverKey.Namespace);
    config_.GetGlobal().GetSystem().GetDiscoverCluster().SetService(kDiscoverKey.Service);
  }

  std::unique_ptr<ConnectionManager> NewManager(ConnectionManagerTestOptions options = {}) {
    // Defaults are filled in on every call, after whatever the test has already changed in
    // config_.
    config_.SetDefault();
    auto manager = NewConnectionManager(config_, &values_, options);
    EXPECT_TRUE(manager.ok());
    (*manager)->SetConnCreator(&creator_);
    return std::move(*manager);
  }

  // A discover cluster whose two instances the engine hands out in turn, both kinds of data arrived.
  std::unique_ptr<ConnectionManager> NewReadyDiscoverManager(ConnectionManagerTestOptions options = {}) {
    WithDiscoverCluster();
    values_.SetEngine(&lookup_);
    auto manager = NewManager(options);
    // The manager is ready only after both instances and routing for the discover service have
    // arrived.
    manager->UpdateServers({kDiscoverKey, EventInstances});
    manager->UpdateServers({kDiscoverKey, EventRouting});
    EXPECT_TRUE(manager->IsReady());
    return manager;
  }

  // Gets a connection and releases it at once; its address, or the error text.
  std::string Use(ConnectionManager& manager, std::string_view cluster) {
    // The same "op" key is used for the get and the release; the connection id is read after the
    // release, while the pointer still holds the connection.
    auto conn = manager.GetConnection("op", cluster);
    if (!conn.ok()) return conn.error().message();
    (*conn)->Release("op");
    return (*conn)->GetConnID().Address;
  }

  std::shared_ptr<testing::CapturingLogger> network_log_;
  ConfigurationImpl config_;
  ValueContext values_;
  FakeCreator creator_;
  FakeLookup lookup_{{{"10.1.0.1", 8091}, {"10.1.0.2", 8091}}};
};

// Returns kAddresses.size() for an address not in the list, so callers compare the result against
// that bound.
std::size_t IndexOf(const std::string& address) {
  return static_cast<std::size_t>(std::find(kAddresses.begin(), kAddresses.end(), address) - kAddresses.begin());
}

TEST_F(ConnectionManagerTest, RotatesFromARandomStartAndMovesPastAFailingAddress) {
  std::set<std::string> starts;
  // Thirty fresh managers: if each started at one of three addresses uniformly, all thirty
  // agreeing would be very unlikely, so more than one distinct start is expected.
  for (int i = 0; i < 30; ++i) starts.insert(Use(*NewManager(), ClusterTypeBuiltin));
  EXPECT_GT(starts.size(), 1u) << "every manager began at the same address";

  auto manager = NewManager();
  // After its random start the manager walks the list in order and wraps around, as the next three
  // uses show.
  const std::size_t first = IndexOf(Use(*manager, ClusterTypeBuiltin));
  ASSERT_LT(first, kAddresses.size());
  EXPECT_EQ(Use(*manager, ClusterTypeBuiltin), kAddresses[(first + 1) % 3]);
  EXPECT_EQ(Use(*manager, ClusterTypeBuiltin), kAddresses[(first + 2) % 3]);
  EXPECT_EQ(Use(*manager, ClusterTypeBuiltin), kAddresses[first]);

  // Four uses so far bring the rotation back to first+1, and that address is now made to fail.
  const std::string failing = kAddresses[(first + 1) % 3];
  creator_.FailFor(failing);
  // The failed dial comes back as the error and is not retried on another address; the next call
  // then moves on to first+2.
  const std::string error = Use(*manager, ClusterTypeBuiltin);
  EXPECT_THAT(error, StartsWith("fail to connect to " + failing + ", timeout is "));
  EXPECT_THAT(error, HasSubstr(", service is {ServiceKey: {namespace: \"Corvane\", service: \"corvane-default\"}, "
                               "ClusterType: builtin}, because connection refused"));
  // The same error text is also logged at ERROR level, together with the op key and the cluster.
  EXPECT_TRUE(network_log_->Contains("ERROR fail to get connection, opKey is op, cluster builtin, error is " + error));
  EXPECT_EQ(Use(*manager, ClusterTypeBuiltin), kAddresses[(first + 2) % 3]);
  // A failed configured address is not reported: only discovered instances are.
  EXPECT_FALSE(network_log_->Contains("reported fail"));
}

TEST_F(ConnectionManagerTest, ShortConnectionClosesAfterItsLastUser) {
  auto manager = NewManager();
  auto first = manager->GetConnection("op1", ClusterTypeBuiltin);
  auto second = manager->GetConnection("op2", ClusterTypeBuiltin);
  ASSERT_TRUE(first.ok() && second.ok());
  // Users of the built-in cluster share one connection object while it is held, and Ref counts
  // them.
  ASSERT_EQ(*first, *second);
  EXPECT_EQ((*first)->Ref(), 2);
  EXPECT_TRUE(network_log_->Contains("DEBUG short connection " + (*first)->String() + ", target address "));

  (*first)->Release("op1");
  // Releasing while another user still holds the connection only marks it for lazy destruction.
  EXPECT_TRUE((*first)->IsLazyDestroy());
  EXPECT_FALSE((*first)->IsClosed());
  EXPECT_EQ(creator_.ClosedCount(), 0u);

  (*second)->Release("op2");
  // The last release closes the connection, and the creator sees exactly one close.
  EXPECT_TRUE((*first)->IsClosed());
  EXPECT_EQ(creator_.ClosedCount(), 1u);
  EXPECT_TRUE(network_log_->Contains("INFO connection " + (*first)->String() + ": close, curRef is 0"));

  // A closed short connection is not reused: the next get dials again, making two dials in total.
  auto third = manager->GetConnection("op3", ClusterTypeBuiltin);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  EXPECT_EQ(creator_.Dialed().size(), 2u);
  (*third)->Release("op3");
}

TEST_F(ConnectionManagerTest, ConcurrentUsersNeverGetAClosedConnection) {
  auto manager = NewManager();
  std::atomic<int> handed_out_closed{0};
  std::vector<std::thread> users;
  // Eight threads each take and release 200 times, so the last user's close races against new
  // gets.
  for (int t = 0; t < 8; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto conn = manager->GetConnection("op", ClusterTypeBuiltin);
        if (!conn.ok()) continue;
        if ((*conn)->IsClosed()) ++handed_out_closed;
        (*conn)->Release("op");
      }
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(handed_out_closed.load(), 0);
  // Short connections: every one made was closed by its last user.
  EXPECT_EQ(creator_.ClosedCount(), creator_.Dialed().size());
}

TEST_F(ConnectionManagerTest, ClusterTypesWithoutAddressesFallBackOrFail) {
  const struct {
    std::string_view cluster;
    std::string expected;  // an address of the built-in list, or the error
  } cases[] = {
      {ClusterTypeMonitor, "cluster monitor is invalid"},
      {"nonsense", "cluster nonsense is invalid"},
      {ClusterTypeConfig, "cluster config is invalid"},  // only the configuration manager has it
      {ClusterTypeDiscover, "builtin"},
      {ClusterTypeHealthCheck, "builtin"},
  };
  auto manager = NewManager();
  // With no discover cluster configured, discover and health-check requests fall back to the
  // built-in addresses. Monitor, config and unknown cluster types are refused.
  for (const auto& c : cases) {
    const std::string got = Use(*manager, c.cluster);
    if (c.expected == "builtin") {
      EXPECT_LT(IndexOf(got), kAddresses.size()) << c.cluster << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.cluster;
    }
  }

  // A configured monitor cluster is found through the engine, which is not there yet.
  config_.GetGlobal().GetSystem().GetMonitorCluster().SetNamespace("Corvane");
  // Once the monitor namespace is set, the manager needs the engine to find instances, and values_
  // holds no engine yet.
  EXPECT_EQ(Use(*NewManager(), ClusterTypeMonitor), "flow engine is not ready");
}

TEST_F(ConnectionManagerTest, ConfigManagerServesOnlyTheConfigCluster) {
  config_.GetConfigFile().GetConfigConnectorConfig().SetAddresses({"10.9.0.1:8093"});
  config_.SetDefault();
  // The configuration manager is built without a value context and is ready at once.
  auto manager = NewConfigConnectionManager(config_, nullptr);
  ASSERT_TRUE(manager.ok());
  (*manager)->SetConnCreator(&creator_);
  EXPECT_TRUE((*manager)->IsReady());
  EXPECT_EQ(Use(**manager, ClusterTypeConfig), "10.9.0.1:8093");
  // It serves only the config cluster, so even the built-in cluster is invalid here.
  EXPECT_EQ(Use(**manager, ClusterTypeBuiltin), "cluster builtin is invalid");
}

TEST_F(ConnectionManagerTest, DiscoverClusterIsReadyAfterInstancesAndRouting) {
  // Without a discover cluster the manager is ready from the start and stays so.
  auto plain = NewManager();
  plain->UpdateServers({{"Corvane", "corvane-default"}, EventInstances});
  // With no discover cluster configured, readiness waits for no events, so an unrelated event
  // leaves the manager ready.
  EXPECT_TRUE(plain->IsReady());

  WithDiscoverCluster();
  auto manager = NewManager();
  // The engine is checked before readiness: without an engine the error names the engine, and with
  // one it names the discover service.
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "flow engine is not ready");
  values_.SetEngine(&lookup_);
  const std::string not_ready = fmt::format("discover service {} is not ready", kDiscoverService);
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), not_ready);

  manager->UpdateServers({kDiscoverKey, EventInstances});
  // A repeated instances event logs nothing new, and routing for a different service is ignored,
  // as the log count of one shows.
  manager->UpdateServers({kDiscoverKey, EventInstances});
  manager->UpdateServers({{"Corvane", "other"}, EventRouting});
  EXPECT_FALSE(manager->IsReady());
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), not_ready);
  EXPECT_EQ(network_log_->Count("discover server updated to ready"), 1u);

  manager->UpdateServers({kDiscoverKey, EventRouting});
  EXPECT_TRUE(manager->IsReady());
  // The routing event that completes the pair is logged together with its event key.
  EXPECT_TRUE(network_log_->Contains(
      "INFO discover server updated to ready 2, event is {namespace: \"Corvane\", service: \"corvane.discover\", "
      "event: routing}"));

  // The engine is asked for the cluster's service; a long connection survives its release.
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "10.1.0.1:8091");
  const OneInstanceRequest asked = lookup_.Last();
  EXPECT_EQ(asked.Namespace, "Corvane");
  EXPECT_EQ(asked.Service, "corvane.discover");
  EXPECT_EQ(asked.Metadata, (std::map<std::string, std::string>{{"protocol", "grpc"}}));
  // The key is six random characters while ClientInfo has no stored hash key, matching
  // ClientInfo's own default checked at the end of the file.
  EXPECT_EQ(asked.HashKey.size(), 6u);  // random while the client's address is unknown
  EXPECT_EQ(asked.Timeout, getAddressTimeout);
  EXPECT_GT(asked.FlowID, 0u);
  // The second use reuses the long connection, so only one dial has happened.
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "10.1.0.1:8091");
  EXPECT_EQ(creator_.Dialed().size(), 1u);
  EXPECT_TRUE(network_log_->Contains("INFO long connection {ID: "));
}

TEST_F(ConnectionManagerTest, FailedConnectionToADiscoveredInstanceIsReported) {
  auto manager = NewReadyDiscoverManager();
  creator_.FailFor("10.1.0.1:8091");
  // A failed dial to an instance the engine handed out is reported against that connection, unlike
  // the configured addresses in the rotation test.
  EXPECT_THAT(Use(*manager, ClusterTypeDiscover), StartsWith("fail to connect to 10.1.0.1:8091"));
  EXPECT_TRUE(network_log_->Contains("WARN connection {ID: "));
  EXPECT_TRUE(network_log_->Contains(", Address: 10.1.0.1:8091}: reported fail"));
}

TEST_F(ConnectionManagerTest, ConnectionDownOnlyReplacesTheCurrentConnection) {
  auto manager = NewReadyDiscoverManager();
  auto first = manager->GetConnection("op", ClusterTypeDiscover);
  ASSERT_TRUE(first.ok());
  (*first)->Release("op");
  const ConnID old_id = (*first)->GetConnID();

  // The reported id matches the cluster's current connection, so that connection is closed. The
  // next get asks the engine again, and the engine hands out its second instance.
  manager->ReportConnectionDown(old_id);
  EXPECT_TRUE((*first)->IsClosed());
  EXPECT_TRUE(network_log_->Contains(
      fmt::format("INFO connection {} down received from service {}", old_id.String(), kDiscoverService)));
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "10.1.0.2:8091");

  // A stale id no longer matches the current connection, so nothing is closed or dialed again.
  manager->ReportConnectionDown(old_id);  // no longer current
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "10.1.0.2:8091");
  EXPECT_EQ(creator_.Dialed().size(), 2u);

  ConnID stranger = old_id;
  // An id whose cluster type the manager does not know only produces a warning.
  stranger.Service.ClusterType = "nonsense";
  manager->ReportConnectionDown(stranger);
  EXPECT_TRUE(network_log_->Contains("WARN connection " + old_id.String() + " down received from unknown service"));
}

TEST_F(ConnectionManagerTest, SwitchRoutineMovesLongConnectionsAndClosesThemAtDestroy) {
  // A 20 ms switch interval makes the routine run soon enough to be waited for.
  auto manager = NewReadyDiscoverManager({.SwitchInterval = std::chrono::milliseconds(20)});
  auto first = manager->GetConnection("op", ClusterTypeDiscover);
  ASSERT_TRUE(first.ok());
  (*first)->Release("op");

  ASSERT_TRUE(
      testing::WaitFor([&] { return network_log_->Contains("INFO discover server switched to 10.1.0.2:8091"); }));
  EXPECT_TRUE(network_log_->Contains("INFO start switch for {namespace: \"Corvane\", service: \"corvane.discover\"}"));
  EXPECT_TRUE((*first)->IsClosed());  // replaced and unused

  // Destroy stops the switch routine and force-closes the current connection, which no user holds.
  manager->Destroy();
  EXPECT_TRUE(network_log_->Contains("INFO doSwitchRoutine of connection manager has been terminated"));
  EXPECT_TRUE(network_log_->Contains(
      "DEBUG current connection for {namespace: \"Corvane\", service: \"corvane.discover\"} has been closed"));
  auto dialed = creator_.Dialed().size();
  // Every connection dialed, the first one and the one switched to, has been closed.
  EXPECT_EQ(creator_.ClosedCount(), dialed);  // the current one was force-closed
}

TEST_F(ConnectionManagerTest, ConnectByAddrAndHashExpectedInstance) {
  auto manager = NewReadyDiscoverManager();
  // The caller gets the only reference, and the cluster's current connection is left as it was.
  auto direct = manager->ConnectByAddr(ClusterTypeDiscover, "10.2.0.1:8091", ServerInstance{"10.2.0.1", 8091});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ((*direct)->Ref(), 1);
  // The cluster's own connection is dialed separately and is unaffected by the direct one.
  EXPECT_EQ(Use(*manager, ClusterTypeDiscover), "10.1.0.1:8091");  // the slot was left alone
  (*direct)->Release("10.2.0.1:8091");

  creator_.FailFor("10.2.0.9:8091");
  // Without an instance the address is still dialed, and its failure uses the same message as a
  // normal get.
  auto failed = manager->ConnectByAddr(ClusterTypeDiscover, "10.2.0.9:8091", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("fail to connect to 10.2.0.9:8091, timeout is "));
  // A cluster the manager does not hold is refused before any dial.
  EXPECT_EQ(manager->ConnectByAddr(ClusterTypeMonitor, "x:1", std::nullopt).error().message(),
            "connectionManager has no clusterType monitor");

  // The hash key reaches the engine unchanged, and the answer comes back with its address written
  // as host:port.
  auto expected = manager->GetHashExpectedInstance(ClusterTypeDiscover, "some-hash");
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(expected->Address, "10.1.0.2:8091");
  EXPECT_EQ(expected->Instance, (ServerInstance{"10.1.0.2", 8091}));
  EXPECT_EQ(lookup_.Last().HashKey, "some-hash");
}

// Until a hash key is stored, each GetHashKey call returns a fresh six-character random key, and
// the IP string starts out empty.
TEST(ClientInfoTest, HashKeyIsRandomUntilStored) {
  ClientInfo info;
  EXPECT_EQ(info.GetIPString(), "");
  EXPECT_EQ(info.GetHashKey().size(), 6u);
  EXPECT_NE(info.GetHashKey(), info.GetHashKey());
  info.SetIP("10.0.0.7");
  info.SetHashKey("10.0.0.7:41234");
  EXPECT_EQ(info.GetIPString(), "10.0.0.7");
  EXPECT_EQ(info.GetHashKey(), "10.0.0.7:41234");
}

}  // namespace
}  // namespace corvane
