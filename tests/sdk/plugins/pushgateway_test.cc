// The "pushgateway" event reporter against a real HTTP gateway on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/config/configuration_impl.h"
#include "sdk/model/instance_lookup.h"
#include "sdk/plugins/events/pushgateway/pushgateway_reporter.h"
#include "support/capturing_logger.h"
#include "support/refusing_thread_starter.h"
#include "support/test_support.h"

namespace corvane::pushgateway {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Upper bound for every wait in this file, after which a wait gives up.
constexpr auto kDeadline = 10s;

// An event gateway that records every request and answers with `status`.
class FakeGateway {
 public:
  // One POST as the gateway received it; Headers keeps every header the client sent.
  struct Request {
    std::string Path;
    std::string Body;
    httplib::Headers Headers;
  };

  explicit FakeGateway(int status = 200) {
    server_.Post(".*", [this, status](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back({request.path, request.body, request.headers});
      }
      changed_.notify_all();
      response.status = status;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is running.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Stopping and joining frees the port; a later test relies on a destroyed gateway's port no
  // longer accepting batches.
  ~FakeGateway() {
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests once at least `count` events arrived in all, or what came by the deadline.
  std::vector<Request> AwaitEvents(std::size_t count) {
    // This counts events across all requests, not requests. After the deadline it returns what it
    // has without failing, so callers assert on the result.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kDeadline, [&] { return EventCountLocked() >= count; });
    return requests_;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Counts the entries of the body's "Batch" array; nlohmann::json::parse throws if the body is
  // not valid JSON.
  static std::size_t EventsIn(const Request& request) { return nlohmann::json::parse(request.Body)["Batch"].size(); }

 private:
  // Callers must already hold mu_.
  std::size_t EventCountLocked() const {
    std::size_t count = 0;
    for (const auto& request : requests_) count += EventsIn(request);
    return count;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

// The engine's instance look-up as the reporter finds it in the value context.
class FakeLookup final : public OneInstanceLookup {
 public:
  // The call is recorded and counted before it may block, so AwaitEntered sees a look-up that is
  // still waiting. Afterwards it answers with the stored instance, or fails as "service not found"
  // when none is set.
  SDKResult<ServerInstance> SyncGetOneInstance(const OneInstanceRequest& request) override {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !blocked_; });
    if (!instance_) return Fail(NewSDKError(ErrCodeServiceNotFound, nullptr, "service not found"));
    return *instance_;
  }

  // std::nullopt makes every later look-up fail.
  void Answer(std::optional<ServerInstance> instance) {
    std::lock_guard lock(mu_);
    instance_ = std::move(instance);
  }
  // The waiters are notified after the lock is released; Block(false) lets any look-up stuck
  // inside SyncGetOneInstance go on.
  void Block(bool blocked) {
    {
      std::lock_guard lock(mu_);
      blocked_ = blocked;
    }
    changed_.notify_all();
  }
  // Counts calls that entered, including ones still blocked, and the count only grows; it returns
  // false at the deadline.
  bool AwaitEntered(int times) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return entered_ >= times; });
  }
  std::vector<OneInstanceRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<ServerInstance> instance_;
  bool blocked_ = false;
  int entered_ = 0;
  std::vector<OneInstanceRequest> requests_;
};

// A queue size of 0 is turned into the default of 512 by SetDefault, as the Defaults test shows,
// while -1 is kept.
Config Settings(std::string address, int queue_size = 0) {
  Config settings;
  settings.Address = std::move(address);
  settings.EventQueueSize = queue_size;
  return settings;
}

events::BaseEvent Event(std::string file, std::string version) {
  events::ConfigEvent event;
  event.EventName = events::kConfigUpdatedEventName;
  event.EventTime = "2024-03-05 06:07:08";
  event.ClientType = "agent";
  event.Namespace = "ns";
  event.ConfigGroup = "g";
  event.ConfigFileName = std::move(file);
  event.ConfigFileVersion = std::move(version);
  return {events::ConfigBaseEvent, event};
}

class PushgatewayTest : public ::testing::Test {
 protected:
  // The bind IP set here is what appears as client_ip in the batches and the log lines.
  void SetUp() override {
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    RegisterPushgatewayReporter();
    config_.Init();
    config_.GetGlobal().GetAPI().SetConfiguredBindIP("10.0.0.8");
    config_.GetGlobal().GetClient().SetID("client-1");
  }
  void TearDown() override {
    // The status is ignored because many tests have already called Destroy.
    if (reporter_) (void)reporter_->Destroy();
  }

  PushgatewayReporter& NewReporter(Config settings, Duration interval, ThreadStarter start_thread = {}) {
    EXPECT_TRUE(config_.GetGlobal()
                    .GetEventReporter()
                    .SetPluginConfig("pushgateway", std::make_unique<Config>(std::move(settings)))
                    .ok());
    config_.GetGlobal().GetEventReporter().SetEnable(true);
    config_.SetDefault();
    // An empty ThreadStarter is passed on as it is; the interval is the flush tick.
    reporter_ = std::make_unique<PushgatewayReporter>(interval, std::move(start_thread));
    InitContext ctx;
    ctx.Config = &config_;
    ctx.ValueCtx = &values_;
    EXPECT_TRUE(reporter_->Init(ctx).ok());
    return *reporter_;
  }

  // Until this runs the value context has no engine, and a look-up fails with "flow engine is not
  // ready".
  void UseLookup() { values_.SetEngine(&lookup_); }

  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
  ValueContext values_;
  FakeLookup lookup_;
  // Declared after lookup_, so the reporter is destroyed before the look-up it may be calling.
  std::unique_ptr<PushgatewayReporter> reporter_;
};

TEST_F(PushgatewayTest, AFullBatchGoesOutAtOnceAsCompactJsonWithTheClientFilledIn) {
  FakeGateway gateway;
  // A one-hour tick cannot fire during the test, so only the full batch of two can have sent the
  // request.
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address(), 2), 1h);
  ASSERT_TRUE(reporter.ReportEvent(Event("app.yaml", "release-7")).ok());
  ASSERT_TRUE(reporter.ReportEvent(Event("gone.yaml", "")).ok());  // a deletion carries no version

  const auto requests = gateway.AwaitEvents(2);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "/corvane/client/events");
  // Compact JSON with this exact key order, and client_id and client_ip filled in from the
  // configuration, not from the event.
  EXPECT_EQ(requests[0].Body,
            R"({"Batch":[{"event_name":"ConfigUpdated","event_time":"2024-03-05 06:07:08","client_id":"client-1",)"
            R"("client_ip":"10.0.0.8","client_type":"agent","namespace":"ns","config_group":"g",)"
            R"("config_file_name":"app.yaml","config_file_version":"release-7"},)"
            R"({"event_name":"ConfigUpdated","event_time":"2024-03-05 06:07:08","client_id":"client-1",)"
            R"("client_ip":"10.0.0.8","client_type":"agent","namespace":"ns","config_group":"g",)"
            R"("config_file_name":"gone.yaml","config_file_version":""}]})");
  // No Content-Type header is sent.
  EXPECT_EQ(requests[0].Headers.count("Content-Type"), 0u);
  EXPECT_EQ(requests[0].Headers.count("X-Corvane-Token"), 0u);  // no token set, none sent
  // Each sent event is also logged as a single line of its fields.
  EXPECT_TRUE(base_log_->Contains(
      "INFO [EventReporter][Pushgateway] new config event: &{EventName:ConfigUpdated EventTime:2024-03-05 06:07:08 "
      "ClientId:client-1 ClientIp:10.0.0.8 ClientType:agent Namespace:ns ConfigGroup:g ConfigFileName:app.yaml "
      "ConfigFileVersion:release-7}"));
}

TEST_F(PushgatewayTest, TheClientsTokenGoesWithEachBatchSoACheckingGatewayAcceptsIt) {
  config_.GetGlobal().GetServerConnector().SetToken("secret-token");
  FakeGateway gateway;
  // A queue of one makes every event a full batch.
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address(), 1), 1h);
  ASSERT_TRUE(reporter.ReportEvent(Event("app.yaml", "release-7")).ok());

  const auto requests = gateway.AwaitEvents(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto token = requests[0].Headers.find("X-Corvane-Token");
  ASSERT_NE(token, requests[0].Headers.end());
  EXPECT_EQ(token->second, "secret-token");
}

TEST_F(PushgatewayTest, TheTickerSendsWhatGathered) {
  FakeGateway gateway;
  // The default queue of 512 never fills, so only the 10 ms tick can send the single event.
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address()), 10ms);
  ASSERT_TRUE(reporter.ReportEvent(Event("app.yaml", "v1")).ok());
  const auto requests = gateway.AwaitEvents(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FakeGateway::EventsIn(requests[0]), 1u);
}

TEST_F(PushgatewayTest, AFullQueueRefusesAtOnceWhileTheTaskIsHeldUp) {
  FakeGateway gateway;
  // The task is held where it starts a sender: the thread starter waits until released.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool held = true;
  std::atomic<int> entered{0};
  // Blocks the reporter's task at the moment it starts a sender thread; entered shows the task got
  // that far.
  ThreadStarter holding = [&](std::function<void()> body) -> Result<std::thread> {
    ++entered;
    std::unique_lock lock(hold_mu);
    hold_cv.wait(lock, [&] { return !held; });
    return TryStartThread<std::thread>(std::move(body));
  };
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address(), 1), 1h, holding);

  // This event fills the queue of one, so the task tries to start a sender and blocks.
  ASSERT_TRUE(reporter.ReportEvent(Event("first", "v1")).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return entered.load() >= 1; }, kDeadline));
  // Two more are accepted while the task is stuck; the next must be refused.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(reporter.ReportEvent(Event("queued", "v1")).ok()) << i;
  const auto start = std::chrono::steady_clock::now();
  auto refused = reporter.ReportEvent(Event("one too many", "v1"));
  // The refusal comes back at once rather than waiting for room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->Detail(), "event queue is full");

  {
    std::lock_guard lock(hold_mu);
    held = false;
  }
  hold_cv.notify_all();
  // Three events were accepted, so three arrive; the refused one never does.
  const auto requests = gateway.AwaitEvents(3);
  std::size_t delivered = 0;
  for (const auto& request : requests) delivered += FakeGateway::EventsIn(request);
  EXPECT_EQ(delivered, 3u);
}

TEST_F(PushgatewayTest, ASlowGatewayLookUpDoesNotHoldUpTakingEvents) {
  FakeGateway gateway;
  UseLookup();
  lookup_.Answer(ServerInstance{"127.0.0.1", static_cast<std::uint32_t>(gateway.Port())});
  lookup_.Block(true);
  // An empty address makes the reporter ask the engine for the gateway.
  PushgatewayReporter& reporter = NewReporter(Settings("", 2), 10ms);

  ASSERT_TRUE(reporter.ReportEvent(Event("first", "v1")).ok());
  ASSERT_TRUE(lookup_.AwaitEntered(1));  // the look-up now waits for the engine
  // Far more than the queue holds: the task keeps taking them while the look-up waits.
  for (int i = 0; i < 20; ++i) {
    // Each event is retried until accepted, so taking events must keep pace while the look-up is
    // blocked.
    ASSERT_TRUE(testing::WaitFor([&] { return reporter.ReportEvent(Event("more", "v1")).ok(); }, kDeadline)) << i;
  }

  lookup_.Block(false);
  ASSERT_FALSE(gateway.AwaitEvents(1).empty());
  const auto asked = lookup_.Requests();
  ASSERT_FALSE(asked.empty());
  // The look-up uses the default namespace and service from Config::SetDefault.
  EXPECT_EQ(asked[0].Namespace, "Corvane");
  EXPECT_EQ(asked[0].Service, "corvane.pushgateway");
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // FlowID is expected near the current Unix time in seconds, within a minute.
  EXPECT_NEAR(static_cast<double>(asked[0].FlowID), static_cast<double>(now_seconds), 60.0);
}

TEST_F(PushgatewayTest, OnePostEndsAtItsLimitEvenWhenTheGatewayAnswersAByteAtATime) {
  // A gateway that takes the request and then answers one byte every 100 ms for 20 s.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> stop{false};
  // Reads the request once, then sends the answer a byte at a time: 40 header bytes and 200 body
  // bytes at 100 ms each. stop ends it early, so join does not wait out the whole drip.
  std::thread dripping([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buffer[4096];
    (void)::recv(conn, buffer, sizeof(buffer), 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x');
    for (std::size_t i = 0; i < answer.size() && !stop; ++i) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and the loop
      // stops.
      if (::send(conn, &answer[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
    ::close(conn);
  });

  const std::string gateway = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  config_.GetGlobal().GetEventReporter().SetEnable(true);
  EXPECT_TRUE(config_.GetGlobal()
                  .GetEventReporter()
                  .SetPluginConfig("pushgateway", std::make_unique<Config>(Settings(gateway)))
                  .ok());
  config_.SetDefault();
  // Built by hand because NewReporter cannot pass the third argument, the 500 ms that the 5 s
  // bound below is measured against.
  reporter_ = std::make_unique<PushgatewayReporter>(10ms, ThreadStarter{}, 500ms);
  InitContext ctx;
  ctx.Config = &config_;
  ctx.ValueCtx = &values_;
  ASSERT_TRUE(reporter_->Init(ctx).ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reporter_->ReportEvent(Event("a", "v1")).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return base_log_->Contains("do request err"); }, kDeadline));
  // The drip would take about 24 s, so an error logged well under 5 s shows the POST was cut off
  // at its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stop = true;
  dripping.join();
  ::close(listener);
}

TEST_F(PushgatewayTest, WithoutAGatewayEventsWaitForTheNextTick) {
  PushgatewayReporter& reporter = NewReporter(Settings(""), 10ms);
  ASSERT_TRUE(reporter.ReportEvent(Event("app.yaml", "v1")).ok());
  // No engine in the value context yet.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Polls the log until the first failed look-up is reported, or until the deadline.
  while (!base_log_->Contains("not found target") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(
      base_log_->Contains("WARN [EventReporter][Pushgateway] not found target event server addr, ignore it. "
                          "fail to get instance from service: flow engine is not ready"));

  FakeGateway gateway;
  UseLookup();
  // A second look-up means the first one, this time against lookup_, has failed, since no instance
  // is set yet.
  ASSERT_TRUE(lookup_.AwaitEntered(2));  // the first look-up has failed and been logged
  EXPECT_TRUE(base_log_->Contains(
      "not found target event server addr, ignore it. fail to get instance from service: Corvane-1015"));
  // From now on the look-up finds the gateway, and the kept event goes out on a later tick.
  lookup_.Answer(ServerInstance{"127.0.0.1", static_cast<std::uint32_t>(gateway.Port())});
  const auto requests = gateway.AwaitEvents(1);
  ASSERT_EQ(requests.size(), 1u);
  // The event survived the failed ticks and arrives in the first batch sent.
  EXPECT_THAT(requests[0].Body, HasSubstr(R"("config_file_name":"app.yaml")"));
}

TEST_F(PushgatewayTest, ABatchWithoutASenderThreadWaitsWholeForALaterTick) {
  FakeGateway gateway;
  testing::RefusingThreadStarter threads;
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address()), 10ms, threads.Starter());
  ASSERT_TRUE(reporter.ReportEvent(Event("a", "v1")).ok());
  ASSERT_TRUE(reporter.ReportEvent(Event("b", "v1")).ok());
  // Being asked twice means the first refusal was followed by a try on a later tick.
  ASSERT_TRUE(testing::WaitFor([&] { return threads.Asked() >= 2; }, kDeadline));
  EXPECT_TRUE(
      base_log_->Contains("ERROR [EventReporter][Pushgateway] send events fail, keep them for the next try: "
                          "cannot start a thread: Resource temporarily unavailable"));
  // A batch without a sender is not reported as sent.
  EXPECT_FALSE(base_log_->Contains("new config event")) << "nothing was sent yet";

  threads.Allow();
  const auto requests = gateway.AwaitEvents(2);
  // Both events arrive in one request: the batch was kept whole, not split or resent in parts.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FakeGateway::EventsIn(requests[0]), 2u);
}

TEST_F(PushgatewayTest, DestroySendsWhatIsLeftAndEndsTheTask) {
  FakeGateway gateway;
  // A one-hour tick never fires, so only Destroy can send these two events.
  PushgatewayReporter& reporter = NewReporter(Settings(gateway.Address()), 1h);
  ASSERT_TRUE(reporter.ReportEvent(Event("a", "v1")).ok());
  ASSERT_TRUE(reporter.ReportEvent(Event("b", "v1")).ok());
  ASSERT_TRUE(reporter.Destroy().ok());
  // Destroy does not wait: the task sends the last batch itself, and the destructor joins it.
  const auto requests = gateway.AwaitEvents(2);
  // The reset joins the task only after the batch has been awaited.
  reporter_.reset();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(FakeGateway::EventsIn(requests[0]), 2u);
  EXPECT_TRUE(base_log_->Contains("INFO [EventReporter][Pushgateway] receive destroy signal, flush events"));
  EXPECT_TRUE(base_log_->Contains("INFO [EventReporter][Pushgateway] pushgateway reporter is stopping"));
}

TEST_F(PushgatewayTest, TheFinalBatchGoesToTheLastGatewayFoundWithoutAskingTheEngine) {
  FakeGateway gateway;
  UseLookup();
  lookup_.Answer(ServerInstance{"127.0.0.1", static_cast<std::uint32_t>(gateway.Port())});
  // A queue of one makes every event a full batch that goes out at once.
  PushgatewayReporter& reporter = NewReporter(Settings("", 1), 1h);  // every event is a full batch
  ASSERT_TRUE(reporter.ReportEvent(Event("a", "v1")).ok());
  ASSERT_EQ(gateway.AwaitEvents(1).size(), 1u);
  lookup_.Answer(std::nullopt);  // the gateway can no longer be found: "b" waits for a tick
  ASSERT_TRUE(reporter.ReportEvent(Event("b", "v1")).ok());
  ASSERT_TRUE(lookup_.AwaitEntered(2));
  // The final send goes to the gateway found for "a"; the look-up is not asked again.
  ASSERT_TRUE(reporter.Destroy().ok());
  // After Destroy, events are refused.
  EXPECT_FALSE(reporter.ReportEvent(Event("late", "v1")).ok());
  reporter_.reset();
  // Two look-ups, for "a" and "b", and none from Destroy.
  EXPECT_EQ(lookup_.Requests().size(), 2u);
  std::size_t delivered = 0;
  for (const auto& request : gateway.Requests()) delivered += FakeGateway::EventsIn(request);
  EXPECT_EQ(delivered, 2u);
}

TEST_F(PushgatewayTest, TransportFailuresAreLoggedButErrorStatusesAreNot) {
  {
    FakeGateway refusing(500);
    // A gateway that answers 500 still gets exactly one request, and the status logs no ERROR.
    PushgatewayReporter& reporter = NewReporter(Settings(refusing.Address()), 1h);
    ASSERT_TRUE(reporter.ReportEvent(Event("a", "v1")).ok());
    ASSERT_TRUE(reporter.Destroy().ok());
    reporter_.reset();
    EXPECT_EQ(refusing.Requests().size(), 1u);
    EXPECT_FALSE(base_log_->Contains("ERROR"));
  }

  int closed_port = 0;
  {
    // The gateway binds a port and frees it when destroyed, so nothing is expected to accept
    // batches there.
    FakeGateway gone;
    closed_port = gone.Port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(closed_port);
  PushgatewayReporter& reporter = NewReporter(Settings(address), 1h);
  ASSERT_TRUE(reporter.ReportEvent(Event("a", "v1")).ok());
  ASSERT_TRUE(reporter.Destroy().ok());
  reporter_.reset();
  const std::string expected_start =
      "ERROR [EventReporter][Pushgateway] do request err: Post \"http://" + address + "/corvane/client/events\": ";
  bool found = false;
  for (const auto& line : base_log_->Lines()) {
    // rfind with position 0 is a starts-with test.
    if (line.rfind(expected_start, 0) == 0) {
      found = true;
      // A transport failure logs status code 0 and an empty response.
      EXPECT_THAT(line, ::testing::EndsWith(", code: 0, resp: "));
    }
  }
  EXPECT_TRUE(found);
}

TEST(PushgatewayConfigTest, Defaults) {
  struct Values {
    std::string address, ns, service, path;
    int queue_size = 0;
  };
  const struct {
    Values given;
    Values want;
  } cases[] = {
      {{}, {"", "Corvane", "corvane.pushgateway", "corvane/client/events", 512}},
      // A lone service name is not enough to name the gateway service.
      {{"gw:1", "", "svc", "p", 7}, {"gw:1", "Corvane", "corvane.pushgateway", "p", 7}},
      {{"", "ns", "svc", "", -1}, {"", "ns", "svc", "corvane/client/events", -1}},
  };
  for (const auto& c : cases) {
    Config settings;
    settings.Address = c.given.address;
    settings.NamespaceName = c.given.ns;
    settings.ServiceName = c.given.service;
    settings.ReportPath = c.given.path;
    settings.EventQueueSize = c.given.queue_size;
    settings.SetDefault();
    EXPECT_EQ(settings.Address, c.want.address);
    EXPECT_EQ(settings.NamespaceName, c.want.ns);
    EXPECT_EQ(settings.ServiceName, c.want.service);
    EXPECT_EQ(settings.ReportPath, c.want.path);
    EXPECT_EQ(settings.EventQueueSize, c.want.queue_size);
    EXPECT_TRUE(settings.Verify().ok());
  }
}

}  // namespace
}  // namespace corvane::pushgateway
