// The "prometheus" reporter as a client context runs it: the pull listener on
// the shared metrics loop, the endpoint it describes, and push mode against a
// real push gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"
#include "support/capturing_logger.h"
#include "support/prometheus_servers.h"
#include "support/test_instance.h"
#include "support/test_support.h"

namespace corvane::prometheus {
namespace {

using namespace std::chrono_literals;

ServiceCallResult OrdersCall() {
  ServiceCallResult call;
  call.CalledInstance = testing::TestInstance::Make("ns", "orders", "10.0.0.1", 8080);
  call.Method = "/get";
  call.RetStatus = "success";
  call.RetCode = 0;
  call.Delay = 12ms;
  return call;
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration must come before any reporter is created. The capturing logger replaces the
    // config base logger so tests can assert on log lines. The learned bind IP starts as loopback
    // in every test; the loopback test overrides it per case.
    RegisterPrometheusStatReporter();
    base_log_ = testing::InstallCapturingLogger(&log::ConfigBaseLogger);
    config_.Init();
    config_.GetGlobal().GetAPI().SetBindIP("127.0.0.1");
  }

  // A reporter of context `id` with these settings, on the test's own loop.
  std::unique_ptr<PrometheusReporter> NewReporter(const Config& settings, const std::string& id = "ctx-1") {
    // The settings are stored under "prometheus" in the global stat-reporter config before Init,
    // so Init can reach them through ctx.Config. Nothing else passes them to the reporter.
    EXPECT_TRUE(
        config_.GetGlobal().GetStatReporter().SetPluginConfig("prometheus", std::make_unique<Config>(settings)).ok());
    // A 50ms pull period keeps the WaitFor polls short. Every reporter in a test runs on loop_,
    // which is what lets ThreadCount show sharing.
    auto reporter = std::make_unique<PrometheusReporter>(ReporterOptions{.pull_period = 50ms, .loop = &loop_});
    InitContext ctx;
    ctx.Config = &config_;
    // Reporters that live at the same time get distinct ids. In push mode the id becomes the
    // instance label, as the push test checks.
    ctx.SDKContextID = id;
    EXPECT_TRUE(reporter->Init(ctx).ok());
    return reporter;
  }

  // Only Port is set. The empty string parses to 0, which lets the reporter pick a free port.
  static Config Pull(const std::string& port) {
    Config settings;
    settings.Port = port;
    return settings;
  }

  // Holds every log line written through the config base logger by any reporter in the test.
  std::shared_ptr<testing::CapturingLogger> base_log_;
  ConfigurationImpl config_;
  // ThreadCount is 0 until a listener starts, and again once every reporter on the loop is
  // destroyed.
  MetricsLoop loop_;
};

TEST_F(ReporterTest, FirstStatisticOpensAListenerThatServesTheFamilies) {
  auto reporter = NewReporter(Pull(""));
  EXPECT_EQ(loop_.ThreadCount(), 0u) << "nothing starts before the first statistic";
  // An SDKCfgStat with an empty std::any is enough as the first statistic: it starts the listener,
  // and only afterwards does Info carry a bound port.
  ASSERT_TRUE(reporter->ReportStat(SDKCfgStat, {}).ok());
  const StatInfo info = reporter->Info();
  ASSERT_GT(info.Port, 0u);
  // Reusing info.Port in the expected value checks the name, path and scheme while the port stays
  // whatever the system chose.
  EXPECT_EQ(info, (StatInfo{"prometheus", info.Port, "/metrics", "http"}));
  const std::string address = "127.0.0.1:" + std::to_string(info.Port);
  EXPECT_TRUE(base_log_->Contains("INFO [metrics][push] start metrics http-server address : " + address));

  // Every path answers; every family is there with its help text even before a sample.
  auto text = testing::HttpGet(address, "/anything");
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::HasSubstr("# HELP upstream_rq_total total of request per period\n"
                                          "# TYPE upstream_rq_total gauge\n"));
  EXPECT_THAT(*text, ::testing::HasSubstr("# HELP circuitbreaker_halfopen total of half-open circuit breaker\n"));

  // A service sample shows up on the page only after a 50ms pull period has aggregated it, hence
  // the poll rather than one scrape.
  ASSERT_TRUE(reporter->ReportStat(ServiceStat, std::any(OrdersCall())).ok());
  EXPECT_TRUE(testing::WaitFor([&] {
    auto now = testing::HttpGet(address, "/metrics");
    return now &&
           now->find("upstream_rq_max_timeout{callee_namespace=\"ns\",callee_service=\"orders\"") != std::string::npos;
  }));
  EXPECT_TRUE(base_log_->Contains("INFO [metrics][pull] start aggregation stat metrics prometheus"));

  // A value of the wrong kind is refused; types the reporter does not record pass.
  EXPECT_FALSE(reporter->ReportStat(ServiceStat, std::any(42)).ok());
  EXPECT_TRUE(reporter->ReportStat(RouteStat, std::any(42)).ok());

  // Destroy closes the listener, so the scrape afterwards must fail. Info goes back to its empty
  // value and the loop stops its thread.
  ASSERT_TRUE(reporter->Destroy().ok());
  EXPECT_FALSE(testing::HttpGet(address, "/metrics").has_value());
  EXPECT_EQ(reporter->Info(), StatInfo{});
  EXPECT_EQ(loop_.ThreadCount(), 0u);
}

TEST_F(ReporterTest, MetricPortSettings) {
  // Only a whole decimal string is a number: "12x" counts as not a number and gives 0, while "-1"
  // is kept as -1 rather than rejected.
  EXPECT_EQ(ParseMetricPort(""), 0);
  EXPECT_EQ(ParseMetricPort("abc"), 0);
  EXPECT_EQ(ParseMetricPort("12x"), 0);
  EXPECT_EQ(ParseMetricPort("-1"), -1);
  EXPECT_EQ(ParseMetricPort("9100"), 9100);

  // Not a number: a free port.
  auto any_port = NewReporter(Pull("abc"));
  EXPECT_GT(any_port->Info().Port, 0u);

  // Negative: no listener, nothing described, and no publishing period either.
  auto none = NewReporter(Pull("-1"), "ctx-2");
  // The thread count is read after ctx-1's listener has started, so an unchanged count proves that
  // "-1" starts no thread.
  const std::size_t threads_before = loop_.ThreadCount();
  ASSERT_TRUE(none->ReportStat(SDKCfgStat, {}).ok());
  EXPECT_EQ(none->Info(), StatInfo{});
  EXPECT_EQ(loop_.ThreadCount(), threads_before);

  // A port that is taken: the failure is logged and nothing is described.
  auto taken = NewReporter(Pull(std::to_string(any_port->Info().Port)), "ctx-3");
  EXPECT_EQ(taken->Info(), StatInfo{});
  EXPECT_TRUE(base_log_->Contains("ERROR [metrics][push] start metrics http-server fail: listen tcp 127.0.0.1:" +
                                  std::to_string(any_port->Info().Port) + ": bind: Address already in use"));
}

TEST_F(ReporterTest, TheListenerStaysOnLoopbackUnlessAnAddressIsSet) {
  // expected_host is the address the listener logs. An empty or a learned bind IP both end up on
  // loopback; only an explicit metric host moves it to the wildcard.
  struct Case {
    const char* name;
    std::string bind_ip;
    std::string metric_host;
    std::string expected_host;
  };
  for (const Case& c : {Case{"no learned IP", "", "", "127.0.0.1"}, Case{"learned IP", "127.0.0.1", "", "127.0.0.1"},
                        Case{"explicit wildcard", "", "0.0.0.0", "0.0.0.0"}}) {
    SCOPED_TRACE(c.name);
    // config_ is reused across iterations, so each case sets the bind IP afresh. The Destroy at
    // the end of the loop frees the port and thread before the next case.
    config_.GetGlobal().GetAPI().SetBindIP(c.bind_ip);
    Config settings = Pull("");
    settings.IP = c.metric_host;
    auto reporter = NewReporter(settings);
    const StatInfo info = reporter->Info();
    ASSERT_GT(info.Port, 0u);
    EXPECT_TRUE(base_log_->Contains("INFO [metrics][push] start metrics http-server address : " + c.expected_host +
                                    ":" + std::to_string(info.Port)));
    ASSERT_TRUE(reporter->Destroy().ok());
  }
}

TEST_F(ReporterTest, AHundredContextsShareOneServingThread) {
  std::vector<std::unique_ptr<PrometheusReporter>> reporters;
  std::set<std::uint32_t> ports;
  // Each reporter gets its own context id and asks for a free port.
  for (int i = 0; i < 100; ++i) {
    reporters.push_back(NewReporter(Pull(""), "ctx-" + std::to_string(i)));
    ports.insert(reporters.back()->Info().Port);
  }
  // The set holding a hundred entries with no zero proves that every listener got a distinct, real
  // port. A ThreadCount of 1 proves they are all served from one thread.
  EXPECT_EQ(ports.size(), 100u);
  EXPECT_EQ(ports.count(0), 0u);
  EXPECT_EQ(loop_.ThreadCount(), 1u);
  // Scraping the lowest and the highest port checks both ends of the range without fetching all
  // hundred.
  for (std::uint32_t port : {*ports.begin(), *ports.rbegin()}) {
    EXPECT_TRUE(testing::HttpGet("127.0.0.1:" + std::to_string(port), "/metrics").has_value()) << port;
  }
  for (auto& reporter : reporters) ASSERT_TRUE(reporter->Destroy().ok());
  EXPECT_EQ(loop_.ThreadCount(), 0u);
}

TEST_F(ReporterTest, ASlowClientDoesNotHoldUpOtherScrapes) {
  auto reporter = NewReporter(Pull(""));
  const std::string address = "127.0.0.1:" + std::to_string(reporter->Info().Port);
  // A connection that sends half a request and waits.
  std::thread silent([&] {
    // The silent client writes only the request line, with no blank line ending the headers, and
    // then holds the socket open for 300ms.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(reporter->Info().Port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      // 23 is the byte length of the request line, including its CRLF.
      [[maybe_unused]] auto n = ::write(fd, "GET /metrics HTTP/1.1\r\n", 23);
      std::this_thread::sleep_for(300ms);
    }
    ::close(fd);
  });
  // This scrape runs while the silent connection may still be open, and must get an answer anyway.
  EXPECT_TRUE(testing::HttpGet(address, "/metrics").has_value());
  silent.join();
}

TEST_F(ReporterTest, PushModeReplacesTheGroupEveryPeriodAndDeletesItOnDestroy) {
  testing::TempDir dir;
  // A real push gateway runs from a temporary directory; its stderr is printed if it never becomes
  // ready.
  testing::PushGatewayProcess gateway(dir / "gateway");
  ASSERT_TRUE(gateway.WaitUntilReady()) << gateway.process().Stderr();

  Config settings;
  settings.Type = "push";
  settings.Address = gateway.address();
  // The 100ms interval sets how often the reporter replaces its group on the gateway.
  settings.Interval.Set(100ms);
  // The id contains a slash and a space. The pushed series must still carry it verbatim as the
  // instance label, next to the fixed job label.
  auto reporter = NewReporter(settings, "ctx/push 1");
  ASSERT_TRUE(reporter->ReportStat(ServiceStat, std::any(OrdersCall())).ok());
  EXPECT_EQ(reporter->Info(), StatInfo{}) << "push mode serves nothing";

  const auto pushed = [&] {
    auto text = testing::HttpGet(gateway.address(), "/metrics");
    return text && text->find("upstream_rq_total{callee_instance=\"10.0.0.1:8080\"") != std::string::npos &&
           text->find("instance=\"ctx/push 1\",job=\"corvane-client\"") != std::string::npos;
  };
  EXPECT_TRUE(testing::WaitFor(pushed)) << testing::HttpGet(gateway.address(), "/metrics").value_or("");
  EXPECT_TRUE(base_log_->Contains("INFO [metrics][push] start push stat metrics to pushgateway"));

  ASSERT_TRUE(reporter->Destroy().ok());
  // The gateway answers a delete before it applies it (202 Accepted): the group goes soon after.
  EXPECT_TRUE(testing::WaitFor([&] {
    const auto text = testing::HttpGet(gateway.address(), "/metrics");
    return text && text->find("job=\"corvane-client\"") == std::string::npos;
  })) << testing::HttpGet(gateway.address(), "/metrics").value_or("");
}

TEST_F(ReporterTest, PushFailuresAreLoggedAndTheSeriesKept) {
  Config settings;
  settings.Type = "push";
  // A free loopback port has no listener, so every push to it fails.
  settings.Address = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  settings.Interval.Set(50ms);
  auto reporter = NewReporter(settings);
  ASSERT_TRUE(reporter->ReportStat(ServiceStat, std::any(OrdersCall())).ok());
  // Four logged failures show the reporter keeps pushing every 50ms interval rather than stopping
  // after the first error.
  EXPECT_TRUE(testing::WaitFor([&] { return base_log_->Count("ERROR push metrics to pushgateway fail: ") >= 4; }));
  // No push succeeded, so no period ended: the series still holds its count.
  EXPECT_THAT(reporter->Render(),
              ::testing::HasSubstr("metric_name=\"upstream_rq_total\",rule_name=\"__NULL__\"} 1\n"));
}

}  // namespace
}  // namespace corvane::prometheus
