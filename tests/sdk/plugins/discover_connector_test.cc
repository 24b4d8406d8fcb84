// The discovery part of the "grpc" server connector against a scriptable
// discovery server on 127.0.0.1, with shortened loop timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/serverconnector/common/discover_connector.h"
#include "sdk/plugins/serverconnector/grpc/grpc_connector.h"
#include "sdk/plugins/serverconnector/grpc/grpc_discover_stream.h"
#include "support/capturing_logger.h"
#include "support/fake_discovery_server.h"

namespace corvane::serverconnector {
namespace {

using std::chrono::milliseconds;
using testing::FakeDiscoveryServer;

// The key every test registers unless it passes another: instance events for "corvane.pushgateway"
// in "Corvane", which SetUp seeds on the fake server with two instances at revision "rev-1".
const ServiceEventKey kGateway{{"Corvane", "corvane.pushgateway"}, EventInstances};

// Records every event and answers with the revision of the last value, as a cache does.
class RecordingHandler final : public EventHandler {
 public:
  // Gives the revision of the last event that carried a value, and an empty string until one
  // arrives. The first test shows refresh requests carrying this held revision: the first request
  // has "" and the next has "rev-1".
  std::string GetRevision() const override {
    // Locking is needed because OnServiceUpdate runs on the connector's threads while the test
    // thread reads.
    std::lock_guard lock(mu_);
    return revision_;
  }
  std::string GetBusiness() const override { return {}; }
  void OnServiceUpdate(const ServiceEvent& event) override {
    std::lock_guard lock(mu_);
    // An error event has no Value and leaves the held revision as it was, so a failed fetch does
    // not clear the revision sent next.
    if (event.Value) revision_ = event.Value->service().revision().value();
    // Every event is kept in arrival order, whether it carries a value or an error.
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so callers can iterate while new events keep arriving.
  std::vector<ServiceEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Counts the events that carry a Value. Each call takes a fresh copy of the list.
  int Values() const {
    int n = 0;
    for (const auto& event : Events()) n += event.Value ? 1 : 0;
    return n;
  }
  // Any event without a Value counts as an error. For example, 5 events with 4 values give 1
  // error.
  int Errors() const { return static_cast<int>(Events().size()) - Values(); }

 private:
  // The mutex is mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::string revision_;
  std::vector<ServiceEvent> events_;
};

// Each test builds one DiscoverConnector against server_ through Start, registers
// RecordingHandlers, and polls the server or the handlers with WaitUntil. TearDown stops whatever
// a test left running.
class DiscoverConnectorTest : public ::testing::Test {
 protected:
  // The base logger is captured so tests can assert on its lines and dump them on failure. The
  // fake server is seeded with instances "b" and "a", and the configuration points at its address
  // with token "t0ken".
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    RegisterGrpcServerConnector();
    server_.SetInstances("Corvane", "corvane.pushgateway", "rev-1",
                         {FakeDiscoveryServer::MakeInstance("b", "127.0.0.1", 8090),
                          FakeDiscoveryServer::MakeInstance("a", "127.0.0.2", 8090)});
    config_.Init();
    config_.GetGlobal().GetServerConnector().SetAddresses({server_.Address()});
    config_.GetGlobal().GetServerConnector().SetToken("t0ken");
  }

  void TearDown() override {
    // Assertions report only the condition that failed, so the captured log is printed to help
    // explain a failed run.
    if (HasFailure()) {
      for (const auto& line : base_log_->Lines()) std::cerr << line << "\n";
    }
    // Both pointers are checked because the loop test destroys and resets them itself. The
    // discovery part is destroyed before the creator.
    if (discover_) discover_->Destroy();
    if (creator_) (void)creator_->Destroy();
  }

  // A started discovery part with short timings; `tweak` may change its options first.
  DiscoverConnector& Start(const std::function<void(DiscoverConnectorOptions&)>& tweak = {},
                           ConnectionManagerTestOptions manager_options = {}) {
    // SetDefault fills in configuration defaults before the manager is built from it. Start can
    // run several times in one test, and each run builds a fresh manager, creator and connector.
    config_.SetDefault();
    auto manager = NewConnectionManager(config_, &values_, manager_options);
    EXPECT_TRUE(manager.ok());
    manager_ = std::move(*manager);
    // The plugin only serves as the manager's connection creator here.
    creator_ = std::make_unique<GrpcConnector>();
    InitContext ctx;
    ctx.Config = &config_;
    ctx.ConnManager = manager_.get();
    // Init receives only the configuration and the manager. The creator takes no part in discovery
    // itself.
    EXPECT_TRUE(creator_->Init(ctx).ok());
    DiscoverConnectorOptions options;
    options.SDKContextID = "ctx-1";
    options.AuthToken = "t0ken";
    options.ConnManager = manager_.get();
    options.CreateClient = NewGrpcDiscoverStreamFactory();
    // Time a sent request may wait for its answer. The "silent" case depends on this 400 ms to
    // turn an unanswered fetch into an error quickly.
    options.MessageTimeout = milliseconds(400);
    options.ConnectionIdleTimeout = std::chrono::seconds(5);
    // Short loop timings let many sync and retry rounds fit inside the WaitUntil limits. A zero
    // jitter keeps each refresh at the interval it was registered with.
    options.Timings.SyncInterval = milliseconds(50);
    options.Timings.RetryTick = milliseconds(20);
    options.Timings.TaskRetryInterval = milliseconds(50);
    options.Timings.MaxRefreshJitter = std::chrono::seconds(0);
    // The tweak runs after every default above, so it can override any of them.
    if (tweak) tweak(options);
    discover_ = std::make_unique<DiscoverConnector>(std::move(options));
    discover_->StartUpdateRoutines();
    return *discover_;
  }

  // Registers the handler on the discover cluster type, with a 150 ms refresh interval unless the
  // caller gives another.
  SDKStatus Register(const std::shared_ptr<RecordingHandler>& handler, ServiceEventKey key = kGateway,
                     Duration interval = milliseconds(150)) {
    return discover_->RegisterServiceHandler(
        ServiceEventHandler{key, std::string(ClusterTypeDiscover), interval, handler});
  }

  // Matches requests by service name only, ignoring namespace and event type. So kGateway and
  // "other", both in "Corvane", are counted apart.
  int RequestsFor(const ServiceEventKey& key) const {
    int n = 0;
    for (const auto& recorded : server_.Requests()) {
      n += recorded.request.service().name().value() == key.ServiceKey.Service ? 1 : 0;
    }
    return n;
  }

  FakeDiscoveryServer server_;
  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
  ValueContext values_;
  std::unique_ptr<ConnectionManager> manager_;
  std::unique_ptr<GrpcConnector> creator_;
  std::unique_ptr<DiscoverConnector> discover_;
};

TEST_F(DiscoverConnectorTest, FetchesFirstThenRefreshesOnOneStreamWithTheHeldRevision) {
  Start();
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(handler).ok());
  // Four requests mean the first fetch plus at least three refreshes.
  ASSERT_TRUE(server_.WaitUntil([&] { return RequestsFor(kGateway) >= 4; }));

  const auto events = handler->Events();
  ASSERT_FALSE(events.empty());
  // The first event is the full fetch and carries both seeded instances.
  ASSERT_TRUE(events[0].Value);
  EXPECT_EQ(events[0].Value->instances_size(), 2);
  EXPECT_EQ(events[0].String(), R"({namespace: "Corvane", service: "corvane.pushgateway", event: instance})");
  const auto requests = server_.Requests();
  EXPECT_EQ(requests[0].request.type(), v1::DiscoverRequest::INSTANCE);
  // The first request carries an empty revision because the handler holds none yet.
  EXPECT_EQ(requests[0].request.service().revision().value(), "");
  // Refreshes carry the revision held, so an unchanged service answers "no change".
  EXPECT_EQ(requests[1].request.service().revision().value(), "rev-1");
  // The second answer has code DataNoChange because its request carried the server's current
  // revision.
  EXPECT_EQ(events[1].Value->code().value(), static_cast<std::uint32_t>(v1::DataNoChange));
  // The first fetch and every refresh share a single stream.
  EXPECT_EQ(server_.StreamsOpened(), 1);
  const auto metadata = server_.LastStreamMetadata();
  EXPECT_EQ(metadata.at("x-corvane-token"), "t0ken");
  // The request-id on the discovery stream starts with "4". The last test shows each instance call
  // starting with its own digit.
  EXPECT_THAT(metadata.at("request-id"), ::testing::StartsWith("4"));
  // Once the first answer has arrived, the task is marked longRunning.
  EXPECT_EQ(discover_->GetTask(kGateway)->longRun.load(), longRunning);
}

TEST_F(DiscoverConnectorTest, TwoRegistrationsMakeOneTaskAndDeregistrationStopsIt) {
  Start();
  auto first = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(first).ok());
  ASSERT_TRUE(Register(second).ok());
  // Both registrations need to have been answered and only one task must exist before the count is
  // checked.
  ASSERT_TRUE(
      server_.WaitUntil([&] { return second->Values() + first->Values() >= 2 && discover_->TaskCount() == 1; }));
  EXPECT_EQ(discover_->TaskCount(), 1u);

  // Deregistering by key removes the single shared task, even though two handlers registered for
  // that key.
  ASSERT_TRUE(discover_->DeRegisterServiceHandler(kGateway).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return discover_->TaskCount() == 0; }));
  // Snapshot of the request count, compared below once the other service has run for a while.
  const int requests_at_removal = RequestsFor(kGateway);
  // Another service keeps the loops busy for several of the removed task's intervals.
  const ServiceEventKey other{{"Corvane", "other"}, EventInstances};
  auto third = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(third, other).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return RequestsFor(other) >= 5; }));
  // The fake server answers an unseeded service with NotFoundResource. That answer reaches the
  // handler as a value event, not an error.
  EXPECT_EQ(third->Events().front().Value->code().value(), static_cast<std::uint32_t>(v1::NotFoundResource));
  // At most one request for the removed key may arrive after the snapshot was taken.
  EXPECT_LE(RequestsFor(kGateway), requests_at_removal + 1);
}

TEST_F(DiscoverConnectorTest, BrokenOrSilentStreamsAreReplacedAndFirstRequestsRetried) {
  struct Case {
    const char* name;
    FakeDiscoveryServer::Reply first_reply;
  };
  v1::DiscoverResponse cluster;  // a kind the client never asks for: invalid, ends the stream
  cluster.set_type(v1::DiscoverResponse::CLUSTER);
  cluster.mutable_service()->mutable_name()->set_value("corvane.pushgateway");
  cluster.mutable_service()->mutable_namespace_()->set_value("Corvane");
  // Only the first reply of each case is scripted. Every later reply is the server's default
  // answer.
  const Case cases[] = {
      {"dropped", {.kind = FakeDiscoveryServer::Reply::kDrop, .response = std::nullopt}},
      {"silent", {.kind = FakeDiscoveryServer::Reply::kSilent, .response = std::nullopt}},
      {"invalid", {.kind = FakeDiscoveryServer::Reply::kAnswer, .response = cluster}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    // The counter is new for each case, so each case's first request gets that case's scripted
    // reply.
    server_.OnDiscover([&](const v1::DiscoverRequest&) {
      return seen.fetch_add(1) == 0 ? c.first_reply : FakeDiscoveryServer::Reply{};
    });
    // server_ lives across the cases and its stream count only grows, so each case measures the
    // difference.
    const int streams_before = server_.StreamsOpened();
    Start();
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_TRUE(Register(handler).ok());
    ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 1; }));
    const auto events = handler->Events();
    ASSERT_GE(events.size(), 2u);
    // In all three cases the first event is an error with ErrCodeInvalidResponse. For "silent", it
    // comes after the 400 ms MessageTimeout.
    EXPECT_FALSE(events[0].Value);
    ASSERT_TRUE(events[0].Error);
    EXPECT_EQ(events[0].Error->Cause().sdk_error()->ErrorCode(), ErrCodeInvalidResponse);
    // At least two streams were opened: the broken one and its replacement, which carried the
    // retried fetch.
    EXPECT_GE(server_.StreamsOpened() - streams_before, 2);
    // The log shows the task moved to retryTask after the error.
    EXPECT_TRUE(
        base_log_->Contains("WARN retry: task {namespace: \"Corvane\", service: \"corvane.pushgateway\", event: "
                            "instance, longRun: retryTask} for error"));
    // The case tears down in order: connector, then creator, then manager. The next Start then
    // builds everything fresh, and TearDown later finds the pointers empty.
    discover_->Destroy();
    discover_.reset();
    (void)creator_->Destroy();
    creator_.reset();
    manager_.reset();
  }
}

TEST_F(DiscoverConnectorTest, AnAnswerForAnotherKeyIsNotDelivered) {
  std::atomic<int> seen{0};
  server_.OnDiscover([&](const v1::DiscoverRequest& request) {
    FakeDiscoveryServer::Reply reply;
    // Only the first request gets an answer naming "someone.else". Later requests get the default
    // answer.
    if (seen.fetch_add(1) == 0) {
      v1::DiscoverResponse wrong = server_.DefaultAnswer(request);
      wrong.mutable_service()->mutable_name()->set_value("someone.else");
      reply.response = wrong;
    }
    return reply;
  });
  Start();
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(handler).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 1; }));
  // No value event delivered to the handler names any service other than the one registered.
  for (const auto& event : handler->Events()) {
    if (event.Value) {
      EXPECT_EQ(event.Value->service().name().value(), "corvane.pushgateway");
    }
  }
  // The mismatched answer finds no task for its key, and the connector logs that.
  EXPECT_TRUE(base_log_->Contains("can not get task {namespace: \"Corvane\", service: \"someone.else\""));
}

TEST_F(DiscoverConnectorTest, AStreamWithoutLiveTasksIsClosedWhenIdleButRefreshesKeepTheirStream) {
  // The idle time-out is shortened to 300 ms, so a stream with no live task closes fast.
  Start([](DiscoverConnectorOptions& options) { options.ConnectionIdleTimeout = milliseconds(300); });
  auto handler = std::make_shared<RecordingHandler>();
  // Refreshes come further apart than the idle time-out: the stream stays between them.
  ASSERT_TRUE(Register(handler, kGateway, milliseconds(900)).ok());
  // Three values at a 900 ms interval mean at least two gaps longer than the idle time-out, all on
  // a single stream.
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 3; }));
  EXPECT_EQ(server_.StreamsOpened(), 1);

  // Without a live task the silent stream is idle and closed.
  ASSERT_TRUE(discover_->DeRegisterServiceHandler(kGateway).ok());
  // After deregistration nothing keeps the stream alive, so the server sees every stream closed.
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.OpenStreams() == 0; }));
}

TEST_F(DiscoverConnectorTest, ASilentFetchOfTheDiscoverClusterDoesNotHoldUpOtherServices) {
  const ServiceEventKey discover_cluster{{"Corvane", "corvane.discover"}, EventInstances};
  // Only "corvane.discover" goes unanswered; every other service gets the default reply.
  server_.OnDiscover([](const v1::DiscoverRequest& request) {
    if (request.service().name().value() == "corvane.discover") {
      return FakeDiscoveryServer::Reply{.kind = FakeDiscoveryServer::Reply::kSilent, .response = std::nullopt};
    }
    return FakeDiscoveryServer::Reply{};
  });
  // An 8 s MessageTimeout keeps the silent fetch pending for the whole test.
  Start([](DiscoverConnectorOptions& options) { options.MessageTimeout = std::chrono::seconds(8); });
  auto silent = std::make_shared<RecordingHandler>();
  // The silent service is registered on the builtin cluster type rather than the discover type
  // that Register uses.
  ASSERT_TRUE(discover_
                  ->RegisterServiceHandler(
                      ServiceEventHandler{discover_cluster, std::string(ClusterTypeBuiltin), milliseconds(150), silent})
                  .ok());
  // Waits until the silent request has really been sent before timing the other service.
  ASSERT_TRUE(server_.WaitUntil([&] { return RequestsFor(discover_cluster) >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(handler).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 1; }));
  // Well before the silent fetch's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  // During the wait the silent fetch was never resent.
  EXPECT_EQ(RequestsFor(discover_cluster), 1);
}

TEST_F(DiscoverConnectorTest, AConnectionMarkedForClosingMovesTheStream) {
  Start();
  auto handler = std::make_shared<RecordingHandler>();
  // A 100 ms interval gives several refreshes before and after the switch.
  ASSERT_TRUE(Register(handler, kGateway, milliseconds(100)).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 2; }));
  // What a server switch or another call's failure does to the current connection.
  auto conn = manager_->GetConnection("test", ClusterTypeDiscover);
  ASSERT_TRUE(conn.ok());
  // The connection is reported down by its ID, then the test drops its own reference, taken under
  // the caller name "test".
  manager_->ReportConnectionDown((*conn)->GetConnID());
  (*conn)->Release("test");
  // Success needs a second stream plus at least two more values after the switch.
  ASSERT_TRUE(server_.WaitUntil([&] { return server_.StreamsOpened() >= 2 && handler->Values() >= 4; }));
  EXPECT_TRUE(base_log_->Contains("has switched"));
  // The handler heard no error while the stream moved.
  EXPECT_EQ(handler->Errors(), 0);
  // The old stream is closed, leaving at most the new one open.
  EXPECT_LE(server_.OpenStreams(), 1);
}

TEST_F(DiscoverConnectorTest, ADestroyedConnectorRefusesRegistrationsAndClosesItsStream) {
  Start();
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(handler).ok());
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 1; }));
  // After Destroy, both registering and deregistering fail with ErrCodeInvalidStateError.
  discover_->Destroy();
  auto registered = Register(handler);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error()->ErrorCode(), ErrCodeInvalidStateError);
  auto removed = discover_->DeRegisterServiceHandler(kGateway);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error()->ErrorCode(), ErrCodeInvalidStateError);
  // Destroy also closes the stream on the server side.
  EXPECT_TRUE(server_.WaitUntil([&] { return server_.OpenStreams() == 0; }));
}

TEST_F(DiscoverConnectorTest, InstanceCallsCarryTheirRequestIdsAndConvertedInstances) {
  // The instance calls go through the creator, the GrpcConnector, and the fake server records them
  // as unary calls.
  Start();
  InstanceRegisterRequest request{
      .Service = "orders", .ServiceToken = "st", .Namespace = "Production", .Host = "10.0.0.9", .Port = 8080};
  request.Weight = 30;
  request.Metadata = {{"env", "prod"}};
  request.TTL = 5;
  request.InstanceLocation = Location{"south", "sz", "sz-1"};
  // The second argument adds header "x-extra", checked on the first call below.
  ASSERT_TRUE(creator_->RegisterInstance(request, {{"x-extra", "1"}}).ok());
  // The same request is used for both the heartbeat and the deregistration.
  InstanceDeRegisterRequest gone{.Service = "orders",
                                 .ServiceToken = "st",
                                 .Namespace = "Production",
                                 .InstanceID = "id-1",
                                 .Host = "10.0.0.9",
                                 .Port = 8080};
  ASSERT_TRUE(creator_->Heartbeat(gone).ok());
  ASSERT_TRUE(creator_->DeregisterInstance(gone).ok());

  const auto calls = server_.UnaryCalls();
  ASSERT_EQ(calls.size(), 3u);
  struct Expected {
    const char* method;
    const char* prefix;
  };
  // Calls are expected in the order they were sent, and each method's request-id starts with a
  // different digit.
  const Expected expected[] = {{"RegisterInstance", "1"}, {"Heartbeat", "3"}, {"DeregisterInstance", "2"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expected[i].method);
    EXPECT_THAT(calls[i].metadata.at("request-id"), ::testing::StartsWith(expected[i].prefix));
    EXPECT_EQ(calls[i].metadata.at("x-corvane-token"), "t0ken");
    EXPECT_EQ(calls[i].request.service_token().value(), "st");
  }
  EXPECT_EQ(calls[0].metadata.at("x-extra"), "1");
  EXPECT_EQ(calls[0].request.weight().value(), 30u);
  EXPECT_EQ(calls[0].request.health_check().heartbeat().ttl().value(), 5u);
  EXPECT_EQ(calls[0].request.location().campus().value(), "sz-1");
  // A registration carries no id, while the heartbeat carries InstanceID.
  EXPECT_FALSE(calls[0].request.has_id());
  EXPECT_EQ(calls[1].request.id().value(), "id-1");
}

TEST_F(DiscoverConnectorTest, NothingIsSentUntilTheLocationIsKnown) {
  // Only this test gives values_ to the connector. values_ holds no location yet, so the connector
  // sends nothing.
  Start([this](DiscoverConnectorOptions& options) { options.ValueCtx = &values_; });
  auto handler = std::make_shared<RecordingHandler>();
  ASSERT_TRUE(Register(handler).ok());
  // Three log lines show the loop keeps checking for the location, not just once.
  ASSERT_TRUE(server_.WaitUntil([&] { return base_log_->Count("location info is not inited") >= 3; }));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(handler->Events().size(), 0u);  // waiting is not a failure the cache hears about

  (void)values_.SetCurrentLocation(Location{"south", "sz", "sz-1"}, nullptr);
  ASSERT_TRUE(server_.WaitUntil([&] { return handler->Values() >= 1; }));
}

}  // namespace
}  // namespace corvane::serverconnector
