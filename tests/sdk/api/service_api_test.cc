// The consumer and provider APIs against the development centre, in-process
// on loopback: registration seen from another context, deregistration,
// heartbeats and their loss, watches in both modes, a subscription queue, and
// call results in the metrics text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvane/api.h"
#include "corvane/config/configuration_impl.h"
#include "corvane/consumer.h"
#include "corvane/log.h"
#include "corvane/provider.h"
#include "devcentre/devcentre.h"
#include "sdk/api/context_impl.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNs = "Production";
constexpr const char* kService = "orders";

// Leaving ttl as nullopt leaves the request's TTL unset; the heartbeat test passes 1.
InstanceRegisterRequest Instance(int port, std::optional<int> ttl = std::nullopt) {
  return InstanceRegisterRequest{.Service = kService, .Namespace = kNs, .Host = "127.0.0.1", .Port = port, .TTL = ttl};
}

// Deregistration names the instance by namespace, service, host and port rather than by instance
// ID.
InstanceDeRegisterRequest Address(int port) {
  return InstanceDeRegisterRequest{.Service = kService, .Namespace = kNs, .Host = "127.0.0.1", .Port = port};
}

// The lines the centre logged.
class CentreLog {
 public:
  // The sink captures this. log_ is declared before centre_, so members are destroyed in reverse
  // order and the centre, with its sink, goes first.
  devcentre::Log::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  bool Contains(std::string_view text) const {
    // The lock is needed because the centre's threads append lines while the test thread reads
    // them.
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServiceApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir* work = new testing::TempDir();
    fs::current_path(work->path());
    RegisterBuiltinPlugins();
  }

  void SetUp() override { StartCentre(0); }

  // The port is a parameter so a restarted centre can reuse the old discovery port. Clients
  // configured with the old address then reach it again.
  void StartCentre(int discovery_port) {
    devcentre::DevCentreOptions options;
    options.root = root_.path();
    options.config_port = options.event_port = 0;
    options.discovery_port = discovery_port;
    options.rescan = 0s;
    // A 100 ms expiry check lets a lost instance be dropped soon after three TTLs pass, not at a
    // coarser tick.
    options.expiry_check = 100ms;
    options.log_sink = log_.Sink();
    auto started = devcentre::DevCentre::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    centre_ = std::move(started).value();
    discovery_address_ = centre_->discovery_address();
  }

  std::shared_ptr<ConfigurationImpl> Configuration() {
    auto config = std::make_shared<ConfigurationImpl>();
    config->Init();
    config->GetGlobal().GetServerConnector().SetAddresses({discovery_address_});
    config->GetGlobal().GetServerConnector().SetConnectTimeout(200ms);
    config->GetConsumer().GetLocalCache().SetPersistDir(backup_.path());
    config->GetConsumer().GetLocalCache().SetServiceRefreshInterval(200ms);
    config->GetProvider().SetMinRegisterInterval(100ms);
    return config;
  }

  // Consumer and provider each get their own context and configuration, so the consumer learns of
  // registrations only through the centre.
  std::unique_ptr<ConsumerAPI> Consumer() {
    auto consumer = NewConsumerAPIByConfig(Configuration());
    EXPECT_TRUE(consumer.ok()) << consumer.error()->Error();
    return consumer.ok() ? std::move(consumer).value() : nullptr;
  }
  std::unique_ptr<ProviderAPI> Provider() {
    auto provider = NewProviderAPIByConfig(Configuration());
    EXPECT_TRUE(provider.ok()) << provider.error()->Error();
    return provider.ok() ? std::move(provider).value() : nullptr;
  }

  // The ports of the instances the consumer sees; empty while the service is unknown.
  static std::set<std::uint32_t> Ports(ConsumerAPI& consumer) {
    auto all = consumer.GetAllInstances({.Service = kService, .Namespace = kNs, .Timeout = 500ms});
    std::set<std::uint32_t> ports;
    // Any error, an unknown service included, yields an empty set, so tests can wait for "empty"
    // after a deregistration.
    if (!all.ok()) return ports;
    for (const auto& instance : all->Instances) ports.insert(instance->GetPort());
    return ports;
  }

  testing::TempDir root_;
  testing::TempDir backup_;
  CentreLog log_;
  std::unique_ptr<devcentre::DevCentre> centre_;
  std::string discovery_address_;
};

TEST_F(ServiceApiTest, ARegisteredInstanceIsFoundFromAnotherContextUntilDeregistered) {
  auto provider = Provider();
  auto consumer = Consumer();
  ASSERT_TRUE(provider && consumer);

  auto registered = provider->Register(Instance(9001));
  ASSERT_TRUE(registered.ok()) << registered.error()->Error();
  EXPECT_FALSE(registered->InstanceID.empty());
  // Registering the same host and port a second time reports Existed and returns the same ID
  // instead of creating a second instance.
  EXPECT_FALSE(registered->Existed);
  auto again = provider->Register(Instance(9001));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->InstanceID, registered->InstanceID);

  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer) == std::set<std::uint32_t>{9001}; }));
  auto one = consumer->GetOneInstance({.Service = kService, .Namespace = kNs});
  ASSERT_TRUE(one.ok()) << one.error()->Error();
  EXPECT_EQ((*one)->GetId(), registered->InstanceID);
  auto services = consumer->GetServices({.Namespace = kNs});
  ASSERT_TRUE(services.ok()) << services.error()->Error();
  ASSERT_EQ(services->Services.size(), 1u);
  EXPECT_EQ(services->Services[0].Service, kService);

  ASSERT_TRUE(provider->Deregister(Address(9001)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer).empty(); }));
  // With no instances left, GetOneInstance fails within its 200 ms timeout instead of returning
  // stale data.
  EXPECT_FALSE(consumer->GetOneInstance({.Service = kService, .Namespace = kNs, .Timeout = 200ms}).ok());

  // Bad requests fail before reaching the server.
  auto bad = provider->Register(Instance(0));
  // Port 0 is rejected locally as an invalid argument, as is a deregistration without a host on
  // the following line.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->ErrorCode(), ErrCodeAPIInvalidArgument);
  EXPECT_EQ(provider->Deregister({.Service = kService, .Namespace = kNs, .Port = 1}).error()->ErrorCode(),
            ErrCodeAPIInvalidArgument);
}

TEST_F(ServiceApiTest, HeartbeatsKeepAnInstanceAliveTheirLossRegistersItAgainAndSilenceExpiresIt) {
  auto provider = Provider();
  auto consumer = Consumer();
  ASSERT_TRUE(provider && consumer);
  // TTL is 1 s, so three TTLs, the expiry threshold in the centre's log message, is 3 s.
  ASSERT_TRUE(provider->Register(Instance(9002, 1)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer) == std::set<std::uint32_t>{9002}; }));
  // Past three TTLs the heartbeats still hold it.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(log_.Contains("expired"));
  EXPECT_EQ(Ports(*consumer), std::set<std::uint32_t>{9002});

  // A centre that forgot every registration refuses the heartbeats; the provider registers again.
  const int port = centre_->discovery_port();
  // Destroying the centre drops every registration; restarting on the same port keeps the
  // provider's configured address valid.
  centre_.reset();
  StartCentre(port);
  // Up to 30 s is allowed for the provider to notice refused heartbeats and register again.
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Contains("(registered again after lost heartbeats)"); }, 30s));
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer) == std::set<std::uint32_t>{9002}; }));

  // The provider goes away without deregistering: three TTLs later the instance is gone.
  provider->SDKContext()->Destroy();
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Contains("expired: no heartbeat for 3 TTLs"); }));
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer).empty(); }));
}

TEST_F(ServiceApiTest, WatchesSeeAddedAndRemovedInstances) {
  auto provider = Provider();
  auto consumer = Consumer();
  ASSERT_TRUE(provider && consumer);
  ASSERT_TRUE(provider->Register(Instance(9101)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer).size() == 1; }));

  std::mutex mu;
  std::set<std::uint32_t> seen;
  auto notify = consumer->WatchAllInstances(
      {.Namespace = kNs, .Service = kService, .Mode = WatchModeNotify, .Listener = [&](const InstancesResult& now) {
         std::lock_guard lock(mu);
         seen.clear();
         for (const auto& i : now.Instances) seen.insert(i->GetPort());
       }});
  ASSERT_TRUE(notify.ok()) << notify.error()->Error();
  // The watch call itself returns the instances present when it starts: here only 9101.
  ASSERT_EQ(notify->Instances.Instances.size(), 1u);
  // The subscription queue yields differences, with Added and Deleted lists, rather than full
  // snapshots.
  auto queue = consumer->WatchService({kNs, kService});
  ASSERT_TRUE(queue.ok());
  auto seen_now = [&] {
    std::lock_guard lock(mu);
    return seen;
  };

  ASSERT_TRUE(provider->Register(Instance(9102)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return seen_now() == std::set<std::uint32_t>{9101, 9102}; }));
  // Next waits up to 20 s. A result that converts to false, such as one from a timeout, fails the
  // ASSERT.
  auto added = (*queue)->Next(20s);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->Added.size(), 1u);
  EXPECT_EQ(added->Added[0]->GetPort(), 9102u);

  ASSERT_TRUE(provider->Deregister(Address(9101)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return seen_now() == std::set<std::uint32_t>{9102}; }));
  auto removed = (*queue)->Next(20s);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->Deleted.size(), 1u);
  EXPECT_EQ(removed->Deleted[0]->GetPort(), 9101u);

  // After the cancel the listener hears nothing more.
  notify->CancelWatch();
  ASSERT_TRUE(provider->Register(Instance(9103)).ok());
  // Waiting until the consumer sees both 9102 and 9103 gives a still-active listener time to fire,
  // so an unchanged set shows the cancel took effect.
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer).size() == 2; }));
  EXPECT_EQ(seen_now(), std::set<std::uint32_t>{9102});

  // Long pull: with the current hash it waits out its time, then a change ends the wait early.
  auto current = consumer->GetAllInstances({.Service = kService, .Namespace = kNs});
  ASSERT_TRUE(current.ok());
  const auto start = std::chrono::steady_clock::now();
  // WaitIndex equals the current hash and nothing changes, so the call returns only after the full
  // 300 ms, with the same hash.
  auto timed_out = consumer->WatchAllInstances({.Namespace = kNs,
                                                .Service = kService,
                                                .Mode = WatchModeLongPull,
                                                .WaitIndex = current->HashValue,
                                                .WaitTime = 300ms});
  ASSERT_TRUE(timed_out.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(timed_out->Instances.HashValue, current->HashValue);

  // The deregistration lands 200 ms into a 30 s long pull. It is the change that should end the
  // wait.
  std::thread change([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(provider->Deregister(Address(9102)).ok());
  });
  const auto pull_start = std::chrono::steady_clock::now();
  auto changed = consumer->WatchAllInstances({.Namespace = kNs,
                                              .Service = kService,
                                              .Mode = WatchModeLongPull,
                                              .WaitIndex = current->HashValue,
                                              .WaitTime = 30s});
  change.join();
  ASSERT_TRUE(changed.ok());
  // Finishing well under the 30 s wait shows the change ended the pull early, leaving only 9103.
  EXPECT_LT(std::chrono::steady_clock::now() - pull_start, 25s);
  EXPECT_NE(changed->Instances.HashValue, current->HashValue);
  ASSERT_EQ(changed->Instances.Instances.size(), 1u);
  EXPECT_EQ(changed->Instances.Instances[0]->GetPort(), 9103u);
}

TEST_F(ServiceApiTest, CallResultsFillTheUpstreamSeries) {
  auto provider = Provider();
  auto consumer = Consumer();
  ASSERT_TRUE(provider && consumer);
  ASSERT_TRUE(provider->Register(Instance(9201)).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return Ports(*consumer).size() == 1; }));
  auto one = consumer->GetOneInstance({.Service = kService, .Namespace = kNs});
  ASSERT_TRUE(one.ok());

  // Two successes and one failure give totals of 2 and 1, with the success counter at 0 for the
  // fail series.
  for (const char* status : {"success", "success", "fail"}) {
    ASSERT_TRUE(consumer
                    ->UpdateServiceCallResult(
                        {.CalledInstance = *one, .Method = "/pay", .RetStatus = status, .RetCode = 0, .Delay = 12ms})
                    .ok());
  }
  // Without CalledInstance the report is rejected locally as an invalid argument.
  EXPECT_EQ(consumer->UpdateServiceCallResult({.Method = "/pay", .RetStatus = "success"}).error()->ErrorCode(),
            ErrCodeAPIInvalidArgument);

  auto reporter = Internals(*consumer->SDKContext())
                      .GetPlugins()
                      .GetPluginAs<prometheus::PrometheusReporter>(TypeStatReporter, "prometheus");
  ASSERT_TRUE(reporter.ok());
  (*reporter)->PublishForTesting();
  const std::string text = (*reporter)->Render();
  // This scans each line that starts with the family and the callee namespace and service labels.
  // It picks the one whose result and method labels match and returns the text after its last
  // space. A line ending in `} 2` yields "2"; no match yields "missing".
  auto value_of = [&](const std::string& family, const std::string& result) -> std::string {
    const std::string head = family + "{callee_namespace=\"Production\",callee_service=\"orders\",";
    // The search restarts at at + 1 so the same match is not found again.
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const std::size_t end = text.find('\n', at);
      // If the match is on the last line, end is npos; substr then clamps the count and takes the
      // rest of the text.
      const std::string line = text.substr(at, end - at);
      if (line.find("callee_result=\"" + result + "\"") != std::string::npos &&
          line.find("callee_method=\"/pay\"") != std::string::npos) {
        return line.substr(line.rfind(' ') + 1);
      }
    }
    return "missing";
  };
  EXPECT_EQ(value_of("upstream_rq_total", "success"), "2") << text;
  EXPECT_EQ(value_of("upstream_rq_success", "success"), "2");
  EXPECT_EQ(value_of("upstream_rq_total", "fail"), "1");
  EXPECT_EQ(value_of("upstream_rq_success", "fail"), "0");
}

}  // namespace
}  // namespace corvane
