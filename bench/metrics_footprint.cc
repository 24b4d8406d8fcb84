// What the "prometheus" reporter adds to a process at 1 and at 100 client
// contexts: threads and resident memory, each reporter with its listener open,
// one call series recorded and published, and scraped once.
//
//   ./build/bench/metrics_footprint
#include <httplib.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvane/config/configuration_impl.h"
#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"
#include "support/test_instance.h"

namespace {

using namespace corvane;

// Finds the line of /proc/self/status that begins with the field name and a colon; stol skips the
// blanks after the colon and stops at any unit such as " kB". Returns -1 when no line matches.
long StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void Measure(int contexts) {
  ConfigurationImpl config;
  config.Init();
  config.GetGlobal().GetAPI().SetBindIP("127.0.0.1");
  ServiceCallResult call;
  call.CalledInstance = testing::TestInstance::Make("ns", "orders", "10.0.0.1", 8080);
  call.Method = "/get";
  call.RetStatus = "success";
  call.RetCode = 0;
  call.Delay = std::chrono::milliseconds(3);

  // The snapshots bracket the loop, so the differences printed below are what the reporters added.
  const long threads_before = StatusField("Threads");
  const long rss_before = StatusField("VmRSS");
  std::vector<std::unique_ptr<prometheus::PrometheusReporter>> reporters;
  for (int i = 0; i < contexts; ++i) {
    auto reporter = std::make_unique<prometheus::PrometheusReporter>();
    InitContext ctx;
    ctx.Config = &config;
    // Each reporter gets its own context ID.
    ctx.SDKContextID = "ctx-" + std::to_string(i);
    // A failed Init returns before anything is printed.
    if (!reporter->Init(ctx).ok()) return;
    (void)reporter->ReportStat(ServiceStat, std::any(call));
    reporter->PublishForTesting();
    // Scrapes the port the reporter reports it listens on.
    httplib::Client client("127.0.0.1", static_cast<int>(reporter->Info().Port));
    (void)client.Get("/metrics");
    reporters.push_back(std::move(reporter));
  }
  const long threads_after = StatusField("Threads");
  const long rss_after = StatusField("VmRSS");
  std::printf("contexts=%d  threads added=%ld  RSS added=%ld kB (%.1f kB per context)\n", contexts,
              threads_after - threads_before, rss_after - rss_before,
              static_cast<double>(rss_after - rss_before) / contexts);
  // The reporters stay alive until after the second snapshot, so their threads and memory are
  // counted, and are destroyed only afterwards.
  for (auto& reporter : reporters) (void)reporter->Destroy();
}

}  // namespace

int main() {
  Measure(1);
  Measure(100);
  return 0;
}
