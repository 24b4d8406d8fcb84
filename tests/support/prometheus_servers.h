// Debian's Prometheus server and push gateway as processes on loopback, each
// with a port of its own and its storage in a scratch directory; stopped (and
// waited for) when the object goes.
//
//   PushGatewayProcess gateway(dir.path());
//   ASSERT_TRUE(gateway.WaitUntilReady()) << gateway.process().Stderr();
//   std::string text = HttpGet(gateway.address(), "/metrics");
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/devcentre_process.h"
#include "support/test_support.h"

namespace corvane::testing {

// The body of a GET, or nothing when no 200 answer came.
inline std::optional<std::string> HttpGet(const std::string& address, const std::string& path) {
  httplib::Client client("http://" + address);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  auto answer = client.Get(path);
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

class LoopbackServerProcess {
 public:
  bool WaitUntilReady(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return WaitFor([&] { return HttpGet(address_, "/-/ready").has_value(); }, deadline);
  }
  const std::string& address() const { return address_; }
  ChildProcess& process() { return *process_; }

  ~LoopbackServerProcess() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(std::chrono::seconds(20));  // the destructor of ChildProcess kills it otherwise
    }
  }

 protected:
  // `dir` holds the process's output and whatever it stores.
  void Start(const std::string& binary, std::vector<std::string> flags, const std::string& dir) {
    address_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    std::filesystem::create_directories(dir);
    flags.insert(flags.begin(), binary);
    flags.push_back("--web.listen-address=" + address_);
    process_.emplace(flags, dir, dir);
  }

 private:
  std::string address_;
  std::optional<ChildProcess> process_;
};

class PushGatewayProcess final : public LoopbackServerProcess {
 public:
  explicit PushGatewayProcess(const std::string& dir) { Start(CORVANE_PUSHGATEWAY, {}, dir); }
};

class PrometheusProcess final : public LoopbackServerProcess {
 public:
  // Scrapes every `targets` entry ("host:port") once a second under its job name.
  PrometheusProcess(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& jobs) {
    std::string config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n";
    for (const auto& [job, target] : jobs) {
      config += "  - job_name: " + job + "\n    static_configs:\n      - targets: ['" + target + "']\n";
    }
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/prometheus.yml", config);
    Start(CORVANE_PROMETHEUS, {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data"},
          dir);
  }

  // The result list of an instant query, as JSON text; nothing when the query failed.
  std::optional<std::string> Query(const std::string& promql) const {
    httplib::Client client("http://" + address());
    client.set_read_timeout(std::chrono::seconds(5));
    auto answer = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!answer || answer->status != 200) return std::nullopt;
    return answer->body;
  }
};

}  // namespace corvane::testing
