// The "grpc" server connector against a real v1.CorvaneGRPC server on 127.0.0.1.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/executor.h"
#include "corvane/config/configuration_impl.h"
#include "grpcapi.grpc.pb.h"
#include "sdk/contracts/manager.h"
#include "sdk/contracts/registry.h"
#include "sdk/network/connection_manager.h"
#include "sdk/plugins/serverconnector/grpc/grpc_connector.h"
#include "support/capturing_logger.h"
#include "support/test_support.h"

namespace corvane::serverconnector {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only the error of a result, so result-returning calls can sit in the same SDKStatus case
// table as the others.
template <typename T>
SDKStatus StatusOf(const SDKResult<T>& result) {
  if (!result.ok()) return Fail(result.error());
  return {};
}

// v1.CorvaneGRPC with only ReportClient, answering a location unless scripted.
class FakeDiscoveryServer final : public v1::CorvaneGRPC::Service {
 public:
  using Handler = std::function<grpc::Status(const v1::Client&, v1::Response&)>;
  // One recorded ReportClient call: the request plus its client metadata as plain strings.
  struct Call {
    v1::Client Request;
    std::map<std::string, std::string> Metadata;
  };

  // Port 0 lets the system choose a free port, and BuildAndStart writes it into port_.
  FakeDiscoveryServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeDiscoveryServer() override { server_->Shutdown(); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The handler replaces the default answer. It is stored under mu_ because ReportClient reads it
  // on gRPC's threads.
  void OnReportClient(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The call is recorded before any handler runs, so a held call is already visible. The handler
  // is copied under mu_ and run outside it, so a blocking handler does not stop Calls or further
  // recording.
  grpc::Status ReportClient(grpc::ServerContext* context, const v1::Client* request, v1::Response* response) override {
    Call call{*request, {}};
    for (const auto& [key, value] : context->client_metadata()) {
      // Metadata keys and values are not null-terminated, so they are copied by data and size.
      call.Metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
    }
    Handler handler;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      handler = handler_;
    }
    if (handler) return handler(*request, *response);
    // The default answer succeeds, echoes the request, and adds the location south/sz/sz-1.
    response->mutable_code()->set_value(v1::ExecuteSuccess);
    *response->mutable_client() = *request;
    response->mutable_client()->mutable_location()->mutable_region()->set_value("south");
    response->mutable_client()->mutable_location()->mutable_zone()->set_value("sz");
    response->mutable_client()->mutable_location()->mutable_campus()->set_value("sz-1");
    return grpc::Status::OK;
  }

  // From now on the instance calls and ReportClient hold every call until Release (or 20 s).
  void Silence() {
    // Both the instance calls and the installed ReportClient handler block in Hold while silent_
    // is true.
    silent_ = true;
    OnReportClient([this](const v1::Client&, v1::Response&) {
      Hold();
      return grpc::Status::OK;
    });
  }
  // silent_ is cleared under hold_mu_ so a waiter cannot check it and then miss the notify.
  void Release() {
    {
      std::lock_guard lock(hold_mu_);
      silent_ = false;
    }
    released_.notify_all();
  }
  // All three instance calls answer through Instance and are held while silent.
  grpc::Status RegisterInstance(grpc::ServerContext*, const v1::Instance*, v1::Response* response) override {
    return Instance(*response);
  }
  grpc::Status DeregisterInstance(grpc::ServerContext*, const v1::Instance*, v1::Response* response) override {
    return Instance(*response);
  }
  grpc::Status Heartbeat(grpc::ServerContext*, const v1::Instance*, v1::Response* response) override {
    return Instance(*response);
  }

 private:
  grpc::Status Instance(v1::Response& response) {
    Hold();
    response.mutable_code()->set_value(v1::ExecuteSuccess);
    return grpc::Status::OK;
  }
  // Waits until Release, or for at most 20 s, then lets the call answer as usual.
  void Hold() {
    std::unique_lock lock(hold_mu_);
    released_.wait_for(lock, std::chrono::seconds(20), [this] { return !silent_.load(); });
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Call> calls_;
  std::mutex hold_mu_;
  std::condition_variable released_;
  // The flag is atomic because Silence sets it without taking hold_mu_.
  std::atomic<bool> silent_{false};
};

class GrpcConnectorTest : public ::testing::Test {
 protected:
  // Both the base and the network loggers are captured for assertions. Connects time out after 2
  // s.
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    network_log_ = testing::InstallCapturingLogger(&log::ConfigNetworkLogger);
    RegisterGrpcServerConnector();
    config_.Init();
    config_.GetGlobal().GetServerConnector().SetAddresses({server_.Address()});
    config_.GetGlobal().GetServerConnector().SetConnectTimeout(std::chrono::seconds(2));
    config_.GetGlobal().GetServerConnector().SetToken("t0ken");
  }

  // The connector is destroyed before its manager.
  void TearDown() override {
    if (connector_) (void)connector_->Destroy();
    if (manager_) manager_->Destroy();
  }

  // Builds a fresh manager and an initialized connector. The context ID "ctx-1" appears in the
  // readiness log the first test checks.
  GrpcConnector& NewConnector() {
    config_.SetDefault();
    auto manager = NewConnectionManager(config_, &values_);
    EXPECT_TRUE(manager.ok());
    manager_ = std::move(*manager);
    connector_ = std::make_unique<GrpcConnector>();
    InitContext ctx;
    ctx.Config = &config_;
    ctx.ValueCtx = &values_;
    ctx.ConnManager = manager_.get();
    ctx.SDKContextID = "ctx-1";
    EXPECT_TRUE(connector_->Init(ctx).ok());
    return *connector_;
  }

  // The smallest valid request: Version is the field Validate requires.
  static ReportClientRequest Request() {
    ReportClientRequest request;
    request.Version = "1.2.3";
    request.Timeout = std::chrono::seconds(5);
    request.ID = "uid-1";
    return request;
  }

  FakeDiscoveryServer server_;
  std::shared_ptr<testing::CapturingLogger> base_log_;
  std::shared_ptr<testing::CapturingLogger> network_log_;
  ConfigurationImpl config_;
  ValueContext values_;
  std::unique_ptr<ConnectionManager> manager_;
  std::unique_ptr<GrpcConnector> connector_;
};

TEST_F(GrpcConnectorTest, ReportsTheClientAndMapsTheAnsweredLocation) {
  GrpcConnector& connector = NewConnector();
  EXPECT_TRUE(base_log_->Contains("INFO set grpc plugin as connectionCreator"));
  ReportClientRequest request = Request();
  // One stat entry, whose four fields are checked on the sent request below.
  request.StatInfos = {{"prometheus", 28080, "/metrics", "http"}};
  std::vector<std::string> persisted;
  // The persist handler receives the server's answer message, recorded here as JSON.
  request.PersistHandler = [&](const google::protobuf::Message& answer) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(answer, &json);
    persisted.push_back(json);
    return SDKStatus{};
  };

  auto answer = connector.ReportClient(request);
  ASSERT_TRUE(answer.ok()) << answer.error()->Error();
  EXPECT_EQ(answer->Region, "south");
  EXPECT_EQ(answer->Zone, "sz");
  EXPECT_EQ(answer->Campus, "sz-1");
  EXPECT_EQ(answer->Version, "1.2.3");
  EXPECT_EQ(answer->Mode, static_cast<int>(v1::Client::SDK));
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_THAT(persisted[0], HasSubstr("\"region\":\"south\""));

  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata.at("x-corvane-token"), "t0ken");
  const std::string id = calls[0].Metadata.at("request-id");
  // The request-id starts with "5", is all digits, and the rest fits in 32 bits.
  ASSERT_THAT(id, StartsWith("5"));
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_LE(std::stoull(id.substr(1)), 0xffffffffULL);

  const v1::Client& sent = calls[0].Request;
  EXPECT_EQ(sent.id().value(), "uid-1");
  EXPECT_EQ(sent.version().value(), "1.2.3");
  EXPECT_EQ(sent.type(), v1::Client::SDK);
  // Without a host of its own, the request carries the IP the first connection learned.
  EXPECT_EQ(sent.host().value(), "127.0.0.1");
  ASSERT_EQ(sent.stat_size(), 1);
  EXPECT_EQ(sent.stat(0).target().value(), "prometheus");
  EXPECT_EQ(sent.stat(0).port().value(), 28080u);
  EXPECT_EQ(sent.stat(0).path().value(), "/metrics");
  EXPECT_EQ(sent.stat(0).protocol().value(), "http");
  EXPECT_TRUE(network_log_->Contains("INFO localAddress from connection is 127.0.0.1:"));

  // With its own Host set, the request sends that host instead of the learned IP.
  request.Host = "10.1.2.3";
  ASSERT_TRUE(connector.ReportClient(request).ok());
  EXPECT_EQ(server_.Calls().back().Request.host().value(), "10.1.2.3");
  // The readiness log appears only once across both reports.
  EXPECT_EQ(base_log_->Count("INFO ctx-1, waitDiscover: discover service is ready"), 1u);
}

TEST_F(GrpcConnectorTest, ServerCodesDecideBetweenSuccessAndTheirErrorClass) {
  GrpcConnector& connector = NewConnector();
  // Each server code is paired with the outcome expected: an answer for ErrCodeSuccess, otherwise
  // that error class.
  const struct {
    std::uint32_t code;
    ErrCode want;  // ErrCodeSuccess: an answer
  } cases[] = {{200000, ErrCodeSuccess},
               {404001, ErrCodeSuccess},
               {500001, ErrCodeServerException},
               {400001, ErrCodeServerUserError}};
  for (const auto& c : cases) {
    // The handler captures c by reference and is reinstalled on each pass, so each call sees its
    // own code.
    server_.OnReportClient([&](const v1::Client&, v1::Response& answer) {
      answer.mutable_code()->set_value(c.code);
      answer.mutable_info()->set_value("boom");
      answer.mutable_client()->mutable_location()->mutable_zone()->set_value("z");
      return grpc::Status::OK;
    });
    int persisted = 0;
    ReportClientRequest request = Request();
    request.PersistHandler = [&](const google::protobuf::Message&) {
      ++persisted;
      return SDKStatus{};
    };
    auto answer = connector.ReportClient(request);
    // A successful call counts as ErrCodeSuccess through a null error.
    EXPECT_EQ(GetErrorCodeFromError(answer.ok() ? nullptr : answer.error()), c.want) << c.code;
    // Only a successful answer is persisted.
    EXPECT_EQ(persisted, c.want == ErrCodeSuccess ? 1 : 0) << c.code;
    if (answer.ok()) {
      EXPECT_EQ(answer->Zone, "z");
      continue;
    }
    // A failure keeps the server code and puts the server's info text into its detail.
    EXPECT_EQ(answer.error()->ServerCode(), c.code);
    EXPECT_THAT(
        answer.error()->Detail(),
        StartsWith(fmt::format("fail to reportClient, server error code is {}, error is boom, connID {{ID: ", c.code)));
  }
}

TEST_F(GrpcConnectorTest, CallFailuresAreNetworkErrorsAndPersistFailuresOnlyLogged) {
  GrpcConnector& connector = NewConnector();
  ReportClientRequest request = Request();
  // A persist failure leaves the call successful and is only logged as an error.
  request.PersistHandler = [](const google::protobuf::Message&) {
    return SDKStatus(Fail(NewSDKError(ErrCodeDiskError, nullptr, "disk full")));
  };
  ASSERT_TRUE(connector.ReportClient(request).ok());
  EXPECT_TRUE(base_log_->Contains("ERROR fail to persist client report response, err is Corvane-3001"));

  // A gRPC status of UNAVAILABLE becomes ErrCodeNetworkError, with the RPC status text as its
  // cause.
  server_.OnReportClient(
      [](const v1::Client&, v1::Response&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"); });
  auto broken = connector.ReportClient(Request());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error()->ErrorCode(), ErrCodeNetworkError);
  EXPECT_THAT(broken.error()->Detail(), StartsWith("fail to send request, opKey ReportClient, reqID 5"));
  EXPECT_THAT(broken.error()->Detail(), HasSubstr(", connID {ID: "));
  EXPECT_EQ(broken.error()->Cause().Message(), "rpc error: code = Unavailable desc = gone");
  // A failed call also marks its connection down in the network log.
  EXPECT_TRUE(network_log_->Contains("down received from service"));
}

TEST_F(GrpcConnectorTest, EveryUnaryCallEndsAtItsDeadlineWhenTheServerIsSilent) {
  // A 300 ms API time-out, far below the 20 s a silent server holds each call.
  config_.GetGlobal().GetAPI().SetTimeout(std::chrono::milliseconds(300));
  GrpcConnector& connector = NewConnector();
  server_.Silence();
  InstanceRegisterRequest registered{.Service = "orders", .Namespace = "Production", .Host = "10.0.0.5", .Port = 80};
  InstanceDeRegisterRequest instance{.Service = "orders", .Namespace = "Production", .Host = "10.0.0.5", .Port = 80};
  InstanceDeRegisterRequest own_timeout = instance;
  // A heartbeat with its own 100 ms time-out instead of the global one.
  own_timeout.Timeout = std::chrono::milliseconds(100);
  ReportClientRequest report = Request();
  report.Timeout = Duration::zero();  // global.api.timeout
  struct Case {
    const char* name;
    std::function<SDKStatus()> call;
  };
  const std::vector<Case> cases{
      {"register", [&] { return StatusOf(connector.RegisterInstance(registered, {})); }},
      {"deregister", [&] { return connector.DeregisterInstance(instance); }},
      {"heartbeat", [&] { return connector.Heartbeat(instance); }},
      {"heartbeat, own time-out", [&] { return connector.Heartbeat(own_timeout); }},
      {"report client", [&] { return StatusOf(connector.ReportClient(report)); }},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const SDKStatus st = c.call();
    // Each call must give up by its deadline, well within 10 s, rather than wait for the hold to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error()->ErrorCode(), ErrCodeNetworkError) << c.name;
    EXPECT_THAT(st.error()->Cause().Message(), HasSubstr("DeadlineExceeded")) << c.name;
  }
  // Lets the held server handlers return now rather than after 20 s.
  server_.Release();
}

TEST_F(GrpcConnectorTest, AfterDestroyCallsFailAsDestroyedAndTheManagerIsDestroyed) {
  GrpcConnector& connector = NewConnector();
  // After Destroy the call fails before any RPC, and the manager has lost its connection creator.
  ASSERT_TRUE(connector.Destroy().ok());
  auto answer = connector.ReportClient(Request());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error()->ErrorCode(), ErrCodeInvalidStateError);
  EXPECT_EQ(answer.error()->Detail(), "SDK context has destroyed");
  EXPECT_TRUE(server_.Calls().empty());
  // The manager no longer dials through the connector.
  auto conn = manager_->GetConnection("probe", ClusterTypeBuiltin);
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error().message(), HasSubstr("no connection creator has been set"));
}

TEST_F(GrpcConnectorTest, GoesAheadAfterTheReadinessWaitWhenTheDiscoverClusterIsNotReady) {
  // The discover cluster is named but never updated, so the manager never becomes ready.
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetNamespace("Corvane");
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetService("corvane.discover");
  GrpcConnector& connector = NewConnector();
  const auto start = std::chrono::steady_clock::now();
  auto answer = connector.ReportClient(Request());
  // ReportClient waits at least 500 ms for readiness, then fails to get a connection and logs no
  // readiness.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error()->ErrorCode(), ErrCodeNetworkError);
  EXPECT_EQ(answer.error()->Detail(), "fail to get connection, opKey ReportClient");
  EXPECT_FALSE(base_log_->Contains("waitDiscover"));
}

// A caller on an executor's worker waits for readiness through
// CallWhenReady: the worker is free meanwhile, readiness sends the caller on,
// and a manager that stays not ready sends it on after the short wait.
TEST_F(GrpcConnectorTest, CallWhenReadyWaitsOnTheNotifierAndHoldsNoWorker) {
  // The same not-ready setup as above, so CallWhenReady must wait.
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetNamespace("Corvane");
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetService("corvane.discover");
  GrpcConnector& connector = NewConnector();
  Executor executor(Executor::Options{.workers = 1, .max_workers = 1});
  auto tasks = std::make_shared<TaskGroup>(executor);

  std::atomic<bool> timed_out_went{false};
  // Never ready, so the callback runs only after the short wait.
  connector.CallWhenReady(tasks, [&] { timed_out_went = true; });
  EXPECT_TRUE(testing::WaitFor([&] { return timed_out_went.load(); }));  // never ready: after the short wait

  std::atomic<bool> went{false};
  std::atomic<bool> other_ran{false};
  connector.CallWhenReady(tasks, [&] { went = true; });
  // The single worker runs another task while the callback waits, so the wait holds no worker.
  ASSERT_TRUE(tasks->Post([&] { other_ran = true; }));
  ASSERT_TRUE(testing::WaitFor([&] { return other_ran.load(); }));
  EXPECT_FALSE(went);
  const ServiceKey discover{"Corvane", "corvane.discover"};
  // Readiness needs updates for both instances and routing of the discover cluster, as the next
  // test shows.
  ASSERT_TRUE(connector.UpdateServers({discover, EventInstances}).ok());
  ASSERT_TRUE(connector.UpdateServers({discover, EventRouting}).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return went.load(); }));

  // Once ready, it goes at once.
  std::atomic<bool> ready_went{false};
  // Once the manager is ready, the callback runs at once.
  connector.CallWhenReady(tasks, [&] { ready_went = true; });
  EXPECT_TRUE(testing::WaitFor([&] { return ready_went.load(); }));
  tasks->Close();
}

TEST_F(GrpcConnectorTest, ServerUpdatesReachTheManagerEvenWhenTheyArriveBeforeInit) {
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetNamespace("Corvane");
  config_.GetGlobal().GetSystem().GetDiscoverCluster().SetService("corvane.discover");
  config_.SetDefault();
  auto manager = NewConnectionManager(config_, &values_);
  ASSERT_TRUE(manager.ok());
  manager_ = std::move(*manager);
  connector_ = std::make_unique<GrpcConnector>();
  const ServiceKey discover{"Corvane", "corvane.discover"};
  // An update that arrives before Init is kept and still reaches the manager, but one event type
  // alone is not enough.
  ASSERT_TRUE(connector_->UpdateServers({discover, EventInstances}).ok());
  EXPECT_FALSE(manager_->IsReady());

  InitContext ctx;
  ctx.Config = &config_;
  ctx.ValueCtx = &values_;
  ctx.ConnManager = manager_.get();
  ASSERT_TRUE(connector_->Init(ctx).ok());
  EXPECT_FALSE(manager_->IsReady());
  // The routing update completes what the manager waits for, and it becomes ready.
  ASSERT_TRUE(connector_->UpdateServers({discover, EventRouting}).ok());
  EXPECT_TRUE(manager_->IsReady());
}

TEST_F(GrpcConnectorTest, InstallsItselfAsCreatorOnlyForTheGrpcProtocol) {
  // With protocol "http", the grpc connector does not install itself as creator, so ReportClient
  // fails with a network error and nothing reaches the server.
  config_.GetGlobal().GetServerConnector().SetProtocol("http");
  GrpcConnector& connector = NewConnector();
  EXPECT_FALSE(base_log_->Contains("connectionCreator"));
  auto answer = connector.ReportClient(Request());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error()->ErrorCode(), ErrCodeNetworkError);
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(GrpcConnectorTest, ReadsItsReceiveLimitAndStandsAsideBesideAnAgent) {
  auto settings = std::make_unique<NetworkConfig>();
  settings->MaxCallRecvMsgSize = 4096;
  // The grpc plugin's receive limit, read when the PluginManager initializes the connector.
  ASSERT_TRUE(config_.GetGlobal().GetServerConnector().SetPluginConfig("grpc", std::move(settings)).ok());
  config_.SetDefault();
  ASSERT_TRUE(config_.Verify().ok());
  auto manager = NewConnectionManager(config_, &values_);
  ASSERT_TRUE(manager.ok());
  manager_ = std::move(*manager);

  const std::array types{TypeServerConnector};
  PluginManager plugins;
  InitContext ctx;
  ctx.Config = &config_;
  ctx.Plugins = &plugins;
  ctx.ValueCtx = &values_;
  ctx.ConnManager = manager_.get();
  ASSERT_TRUE(plugins.InitPlugins(types, nullptr, {}, ctx).ok());
  auto connector = plugins.GetPluginAs<ServerConnector>(TypeServerConnector, "grpc");
  ASSERT_TRUE(connector.ok());
  ASSERT_TRUE((*connector)->ReportClient(Request()).ok());
  EXPECT_TRUE(network_log_->Contains("DEBUG create connection with maxCallRecvSize 4096"));
  EXPECT_TRUE(plugins.DestroyPlugins().ok());

  // In agent mode the PluginManager creates no grpc connector.
  config_.GetGlobal().GetSystem().SetMode(ModeWithAgent);
  PluginManager agent_plugins;
  ctx.Plugins = &agent_plugins;
  ASSERT_TRUE(agent_plugins.InitPlugins(types, nullptr, {}, ctx).ok());
  EXPECT_FALSE(agent_plugins.GetPlugin(TypeServerConnector, "grpc").ok());
}

TEST(ReportClientRequestTest, VersionIsRequired) {
  ReportClientRequest request;
  // An empty Version fails with ErrCodeAPIInvalidArgument; setting one makes the request valid.
  auto st = request.Validate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
  EXPECT_EQ(st.error()->Detail(), "fail to validate ReportClientRequest: ");
  EXPECT_EQ(st.error()->Cause().Message(), "ReportClientRequest: version should not be empty");
  request.Version = "1.0.0";
  EXPECT_TRUE(request.Validate().ok());
}

}  // namespace
}  // namespace corvane::serverconnector
