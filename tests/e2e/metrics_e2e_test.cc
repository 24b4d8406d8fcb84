// Metrics end to end: the agent, started as a process against the development
// centre, serves its families on the ports it logs and names them in its
// client reports; a real Prometheus server scrapes it and a client of ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"
#include "support/agent_installation.h"
#include "support/devcentre_process.h"
#include "support/prometheus_servers.h"
#include "support/test_instance.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The metrics addresses the agent's client library logged, in the order they were opened.
std::vector<std::string> MetricsAddresses(const std::string& logs) {
  static const std::regex kStarted(R"(\[metrics\]\[push\] start metrics http-server address : (\S+))");
  std::vector<std::string> found;
  for (std::sregex_iterator it(logs.begin(), logs.end(), kStarted), end; it != end; ++it) found.push_back((*it)[1]);
  return found;
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

TEST(MetricsE2ETest, PrometheusScrapesTheAgentWhoseClientReportsNameItsPorts) {
  testing::TempDir root;
  testing::WriteFile(root / "centre/ns1/app/.corvane.yaml", "a.txt:\n  path: " + (root / "out") + "\n");
  testing::WriteFile(root / "centre/ns1/app/a.txt", "a=1\n");
  fs::create_directories(root / "centre-out");
  testing::DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, root / "centre", root / "centre-out");
  ASSERT_TRUE(centre.WaitUntilListening()) << centre.process().Stderr();

  testing::AgentInstallation agent(CORVANE_AGENT_BINARY, root / "host");
  testing::ChildProcess agent_process(
      agent.Command({"-config-addresses", centre.config_address(), "-discover-addresses", centre.discovery_address(),
                     "-config-files", "ns1#app#a.txt", "-config-groups", "ns1#app"}),
      agent.RunDir(), agent.OutDir());

  // File-list mode and group mode each run client contexts; every one opens a listener of its own.
  std::vector<std::string> addresses;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        addresses = MetricsAddresses(agent.AllLogs());
        return addresses.size() >= 2;
      },
      kDeadline))
      << agent.AllLogs();
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size());

  // Each port serves our families and appears in a client report the centre received.
  for (const auto& address : addresses) {
    auto text = testing::HttpGet(address, "/metrics");
    ASSERT_TRUE(text.has_value()) << address;
    EXPECT_THAT(*text, ::testing::HasSubstr("# TYPE upstream_rq_total gauge\n"));
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return centre.process().Stderr().find("stat=[prometheus http://:" + PortOf(address) + "/metrics]") !=
                 std::string::npos;
        },
        kDeadline))
        << centre.process().Stderr();
  }

  // A client of ours with a series to show; its period is shortened for the test only.
  ConfigurationImpl config;
  config.Init();
  config.GetGlobal().GetAPI().SetBindIP("127.0.0.1");
  prometheus::PrometheusReporter client(prometheus::ReporterOptions{.pull_period = 200ms});
  InitContext ctx;
  ctx.Config = &config;
  ctx.SDKContextID = "e2e";
  ASSERT_TRUE(client.Init(ctx).ok());
  ServiceCallResult call;
  call.CalledInstance = testing::TestInstance::Make("ns1", "orders", "10.0.0.1", 8080);
  call.Method = "/get";
  call.RetStatus = "success";
  call.RetCode = 0;
  ASSERT_TRUE(client.ReportStat(ServiceStat, std::any(call)).ok());
  // Calls keep coming, so the series is current in every period Prometheus scrapes.
  std::atomic<bool> calling{true};
  std::thread caller([&] {
    while (calling) {
      (void)client.ReportStat(ServiceStat, std::any(call));
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string client_address = "127.0.0.1:" + std::to_string(client.Info().Port);

  testing::PrometheusProcess prometheus(root / "prometheus",
                                        {{"corvane-agent", addresses.front()}, {"corvane-client", client_address}});
  ASSERT_TRUE(prometheus.WaitUntilReady()) << prometheus.process().Stderr();
  const auto answers = [&](const std::string& promql, const std::string& wanted) {
    return testing::WaitFor(
        [&] {
          auto body = prometheus.Query(promql);
          return body && body->find(wanted) != std::string::npos;
        },
        kDeadline);
  };
  EXPECT_TRUE(answers("up{job=\"corvane-agent\"}", "\"1\"]")) << prometheus.Query("up").value_or("");
  EXPECT_TRUE(answers("upstream_rq_total{job=\"corvane-client\",callee_instance=\"10.0.0.1:8080\"} > 0",
                      "\"callee_service\":\"orders\""))
      << prometheus.Query("upstream_rq_total").value_or("");

  calling = false;
  caller.join();
  ASSERT_TRUE(client.Destroy().ok());
  agent_process.Signal(SIGTERM);
  EXPECT_EQ(agent_process.Wait(30s), 0);
}

}  // namespace
}  // namespace corvane
