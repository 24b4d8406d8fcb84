// Metrics end to end: the agent, started as a process against the development
// centre, serves its own series, health, status and its client contexts'
// families on one address that its client reports name; a real Prometheus
// server scrapes it (and a client reporter of ours) and answers every query
// of the shipped dashboard and alert rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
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

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

struct Answer {
  int status = 0;
  std::string body;
};

Answer Get(const std::string& address, const std::string& path) {
  httplib::Client client("http://" + address);
  client.set_connection_timeout(2s);
  client.set_read_timeout(5s);
  auto answer = client.Get(path);
  return answer ? Answer{answer->status, answer->body} : Answer{};
}

// The lines of a page that belong to families whose names start with `prefix`.
std::string FamiliesStartingWith(const std::string& page, const std::string& prefix) {
  std::istringstream lines(page);
  std::string line, out;
  while (std::getline(lines, line)) {
    const std::string name = line.starts_with("# ") ? line.substr(7) : line;
    if (name.starts_with(prefix)) out += line + "\n";
  }
  return out;
}

// Runs a shell command line: its exit status and its output (stdout and stderr).
std::pair<int, std::string> Shell(const std::string& command, const std::string& dir) {
  const std::string out = dir + "/shell.out";
  const int raw = std::system((command + " > " + out + " 2>&1").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::ReadFile(out)};
}

// `corvane-config-agent status ...`: its exit status and standard output.
std::pair<std::optional<int>, std::string> StatusCommand(const testing::AgentInstallation& agent,
                                                         std::vector<std::string> args, const std::string& out_dir) {
  fs::create_directories(out_dir);
  args.insert(args.begin(), "status");
  testing::ChildProcess status(agent.Command(args), agent.RunDir(), out_dir);
  const auto code = status.Wait(30s);
  return {code, testing::ReadFile(out_dir + "/stdout")};
}

// Every query of the shipped dashboard and every expression of the shipped alert rules.
std::vector<std::string> ShippedQueries() {
  std::vector<std::string> queries;
  const auto dashboard =
      nlohmann::json::parse(testing::ReadFile(CORVANE_SOURCE_DIR "/packaging/grafana/corvane-agent.json"));
  for (const auto& panel : dashboard.at("panels")) {
    for (const auto& target : panel.at("targets")) {
      // The dashboard's instance picker, set to every instance.
      queries.push_back(std::regex_replace(target.at("expr").get<std::string>(), std::regex(R"(\$instance)"), ".*"));
    }
  }
  const std::string rules = testing::ReadFile(CORVANE_SOURCE_DIR "/packaging/prometheus/corvane-agent-rules.yml");
  static const std::regex kExpr(R"(\n\s*expr: ([^\n]+))");
  for (std::sregex_iterator it(rules.begin(), rules.end(), kExpr), end; it != end; ++it) queries.push_back((*it)[1]);
  return queries;
}

// One agent, one metrics address: every file state shows in its series, its
// health and its status; the client reports name that port; Prometheus scrapes
// it and every shipped dashboard query and alert expression has data.
TEST(MetricsE2ETest, OneAgentAddressServesMetricsHealthAndStatusForPrometheus) {
  testing::TempDir root;
  const std::string out = root / "out";
  testing::WriteFile(root / "centre/ns1/app/.corvane.yaml", "a.txt:\n  path: " + out + "\n  postCmd: \"true\"\n" +
                                                                "c.txt:\n  path: " + out + "\n  postCmd: \"exit 1\"\n" +
                                                                "d.txt:\n  path: " + out + "\n");
  testing::WriteFile(root / "centre/ns1/app/a.txt", "a=1\n");
  testing::WriteFile(root / "centre/ns1/app/c.txt", "c=1\n");
  testing::WriteFile(root / "centre/ns1/app/d.txt", "d=1\n");
  // The group's file goes to a directory that is a plain file: its write fails.
  testing::WriteFile(root / "blocked", "in the way\n");
  testing::WriteFile(root / "centre/ns1/web/.corvane.yaml", "b.txt:\n  path: " + (root / "blocked") + "\n");
  testing::WriteFile(root / "centre/ns1/web/b.txt", "b=1\n");
  fs::create_directories(root / "centre-out");
  std::optional<testing::DevCentreProcess> centre;
  centre.emplace(CORVANE_DEVCENTRE_BINARY, root / "centre", root / "centre-out");
  ASSERT_TRUE(centre->WaitUntilListening()) << centre->process().Stderr();

  testing::AgentInstallation agent(CORVANE_AGENT_BINARY, root / "host");
  agent.WriteSettings("config:\n  fileOptions:\n    \"ns1#app#d.txt\":\n      checkCmd: \"exit 3\"\n");
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  testing::ChildProcess agent_process(
      agent.Command({"-config-addresses", centre->config_address(), "-discover-addresses", centre->discovery_address(),
                     "-config-files", "ns1#app#a.txt,ns1#app#c.txt,ns1#app#d.txt,ns1#app#missing.txt", "-config-groups",
                     "ns1#web", "-metrics-address", address}),
      agent.RunDir(), agent.OutDir());

  // Every state is counted once every file has had its first pass.
  std::string page;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        page = Get(address, "/metrics").body;
        return page.find("corvane_agent_files{state=\"in_step\"} 2\n") != std::string::npos &&
               page.find("corvane_agent_files{state=\"failing\"} 1\n") != std::string::npos &&
               page.find("corvane_agent_files{state=\"refused\"} 1\n") != std::string::npos &&
               page.find("corvane_agent_post_command_runs_total{result=\"failure\"} 1\n") != std::string::npos &&
               // The post commands run in the background: both must have ended before their count is read.
               page.find("corvane_agent_post_command_runs_total{result=\"success\"} 1\n") != std::string::npos &&
               page.find("corvane_agent_centre_up 1\n") != std::string::npos;
      },
      kDeadline))
      << page << agent.AllLogs();
  for (const char* series :
       {"corvane_agent_files{state=\"pending\"} 0\n", "corvane_agent_files{state=\"not_released\"} 1\n",
        "corvane_agent_releases_applied_total 2\n", "corvane_agent_check_refusals_total 1\n",
        "corvane_agent_release_failures_total{reason=\"write\"} 1\n",
        "corvane_agent_post_command_duration_seconds_count 2\n", "corvane_agent_build_info{version=\""}) {
    EXPECT_THAT(page, ::testing::HasSubstr(series));
  }
  // The client library's families of both client contexts are on the same page, each family once.
  EXPECT_THAT(page, ::testing::HasSubstr("# TYPE upstream_rq_total gauge\n"));
  EXPECT_EQ(page.find("# TYPE upstream_rq_total gauge\n"), page.rfind("# TYPE upstream_rq_total gauge\n"));
  // The agent's own series pass Prometheus' lint.
  testing::WriteFile(root / "agent-series.txt", FamiliesStartingWith(page, "corvane_agent_"));
  const auto [lint_status, lint] = Shell("promtool check metrics < " + (root / "agent-series.txt"), root.path());
  EXPECT_EQ(lint_status, 0) << lint;
  // No client context opens a listener of its own; their client reports name the agent's port.
  EXPECT_EQ(agent.AllLogs().find("start metrics http-server address"), std::string::npos);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return centre->process().Stderr().find("stat=[prometheus http://:" + PortOf(address) + "/metrics]") !=
               std::string::npos;
      },
      kDeadline))
      << centre->process().Stderr();

  EXPECT_EQ(Get(address, "/").status, 404);
  EXPECT_EQ(Get(address, "/metrics/x").status, 404);
  const Answer health = Get(address, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_THAT(health.body, ::testing::HasSubstr("1 file failing: ns1#web#b.txt"));
  const auto status = nlohmann::json::parse(Get(address, "/status").body);
  std::map<std::string, std::string> states;
  for (const auto& file : status.at("files")) states[file.at("key")] = file.at("state");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"ns1#app#a.txt", "in_step"},
                                                        {"ns1#app#c.txt", "in_step"},
                                                        {"ns1#app#d.txt", "refused"},
                                                        {"ns1#app#missing.txt", "not_released"},
                                                        {"ns1#web#b.txt", "failing"}}));
  for (const auto& file : status.at("files")) {
    if (file.at("key") == "ns1#app#a.txt") {
      EXPECT_EQ(file.at("path"), out + "/a.txt");
      EXPECT_EQ(file.at("md5").get<std::string>().size(), 32u);
      EXPECT_EQ(file.at("lastPostCommand"), "success");
      EXPECT_NE(file.at("lastApplied"), "");
    }
    if (file.at("key") == "ns1#web#b.txt") {
      EXPECT_NE(file.at("lastError"), "");
    }
  }
  // The subcommand asks the running agent; a failing file makes it exit 1.
  const auto [running_code, running_table] =
      StatusCommand(agent, {"-metrics-address", address}, root / "status-running");
  EXPECT_EQ(running_code, 1);
  EXPECT_THAT(running_table, ::testing::HasSubstr("from the running agent at " + address));
  EXPECT_THAT(running_table, ::testing::ContainsRegex("ns1#web#b.txt +failing"));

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

  // Prometheus scrapes both; a new release then fails its post command again while it watches.
  testing::PrometheusProcess prometheus(root / "prometheus",
                                        {{"corvane-agent", address}, {"corvane-client", client_address}});
  ASSERT_TRUE(prometheus.WaitUntilReady()) << prometheus.process().Stderr();
  const auto has_data = [&](const std::string& promql) {
    auto body = prometheus.Query(promql);
    return body && body->find("\"result\":[{") != std::string::npos;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return has_data("corvane_agent_files"); }, kDeadline))
      << prometheus.Query("up").value_or("");
  EXPECT_TRUE(testing::WaitFor(
      [&] { return has_data("upstream_rq_total{job=\"corvane-client\",callee_instance=\"10.0.0.1:8080\"} > 0"); },
      kDeadline))
      << prometheus.Query("upstream_rq_total").value_or("");
  testing::WriteFile(root / "centre/ns1/app/c.txt", "c=2\n");
  testing::WriteFile(root / "centre/ns1/app/a.txt", "a=2\n");
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(out + "/a.txt") == "a=2\n"; }, kDeadline));
  // The centre goes away: the agent notices, and the centre-down alert has data.
  centre.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return has_data("corvane_agent_centre_up == 0"); }, kDeadline))
      << Get(address, "/metrics").body;
  for (const auto& query : ShippedQueries()) {
    EXPECT_TRUE(testing::WaitFor([&] { return has_data(query); }, kDeadline))
        << query << "\n"
        << prometheus.Query(query).value_or("(query failed)");
  }
  calling = false;
  caller.join();
  ASSERT_TRUE(client.Destroy().ok());

  agent_process.Signal(SIGTERM);
  EXPECT_EQ(agent_process.Wait(30s), 0);

  // With the agent down the subcommand reads the snapshots: in step until a local copy is edited.
  const std::vector<std::string> offline = {"-metrics-address", address, "-data-dir", agent.DataDir()};
  const auto [down_code, down_table] = StatusCommand(agent, offline, root / "status-down");
  EXPECT_EQ(down_code, 0) << down_table;
  EXPECT_THAT(down_table, ::testing::HasSubstr("from the snapshots in " + agent.DataDir()));
  EXPECT_THAT(down_table, ::testing::ContainsRegex("ns1#app#a.txt +in_step"));
  testing::WriteFile(out + "/a.txt", "edited by hand\n");
  const auto [drift_code, drift_table] = StatusCommand(agent, offline, root / "status-drift");
  EXPECT_EQ(drift_code, 1) << drift_table;
  EXPECT_THAT(drift_table, ::testing::ContainsRegex("ns1#app#a.txt +pending"));
}

// The metrics address "none" serves nothing, and no client context opens a listener instead.
TEST(MetricsE2ETest, MetricsAddressNoneServesNothing) {
  testing::TempDir root;
  testing::WriteFile(root / "centre/ns1/app/.corvane.yaml", "a.txt:\n  path: " + (root / "out") + "\n");
  testing::WriteFile(root / "centre/ns1/app/a.txt", "a=1\n");
  fs::create_directories(root / "centre-out");
  testing::DevCentreProcess centre(CORVANE_DEVCENTRE_BINARY, root / "centre", root / "centre-out");
  ASSERT_TRUE(centre.WaitUntilListening()) << centre.process().Stderr();
  testing::AgentInstallation agent(CORVANE_AGENT_BINARY, root / "host");
  agent.WriteSettings("metrics:\n  address: none\n");
  testing::ChildProcess agent_process(
      agent.Command({"-config-addresses", centre.config_address(), "-discover-addresses", centre.discovery_address(),
                     "-config-files", "ns1#app#a.txt"}),
      agent.RunDir(), agent.OutDir());
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(root / "out/a.txt") == "a=1\n"; }, kDeadline))
      << agent.AllLogs();
  EXPECT_EQ(agent.AllLogs().find("served on http://"), std::string::npos);
  EXPECT_EQ(agent.AllLogs().find("start metrics http-server address"), std::string::npos);
  agent_process.Signal(SIGTERM);
  EXPECT_EQ(agent_process.Wait(30s), 0);
}

}  // namespace
}  // namespace corvane
