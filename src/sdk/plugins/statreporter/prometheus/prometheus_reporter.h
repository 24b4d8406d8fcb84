// The "prometheus" statistics reporter: call results, rate-limit decisions and
// circuit-breaker changes as gauge families in the Prometheus text format,
// either served for scraping (pull, the default) or pushed to a push gateway.
//
// The first statistic (or the first request for the endpoint description)
// starts the chosen mode once:
//   - pull: a listener at metricHost:metricPort (a free port when the setting
//     is empty or not a number, none when negative), served together with
//     every other listener of the process by the shared MetricsLoop, and a
//     publishing period of 30 s on that loop; Info() names the bound port;
//   - push: every `interval` the series replace the group job="corvane-client",
//     instance=<context id> on the gateway at `address`; Destroy deletes it.
//
//   RegisterPrometheusStatReporter();   // once at program start
//   reporter->ReportStat(ServiceStat, std::any(call_result));
//   StatInfo where = reporter->Info();  // {prometheus, <port>, /metrics, http}
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/executor.h"
#include "common/run_context.h"
#include "common/thread_start.h"
#include "corvane/base/mutex.h"
#include "corvane/base/thread_annotations.h"
#include "corvane/config/base_config.h"
#include "corvane/config/setting_value.h"
#include "sdk/contracts/events/dropped_events.h"
#include "sdk/contracts/statreporter/stat_reporter.h"
#include "sdk/plugins/statreporter/prometheus/exposition.h"
#include "sdk/plugins/statreporter/prometheus/metrics_loop.h"
#include "sdk/plugins/statreporter/prometheus/push_client.h"
#include "sdk/plugins/statreporter/prometheus/stat_collector.h"

namespace corvane::prometheus {

inline constexpr std::string_view kPrometheusName = "prometheus";
inline constexpr std::string_view kPullType = "pull";
inline constexpr std::string_view kPushType = "push";
inline constexpr Duration kDefaultPushInterval = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kPullPeriod{30'000};
inline constexpr std::string_view kPushJob = "corvane-client";
inline constexpr std::string_view kPushInstanceLabel = "instance";
inline constexpr std::string_view kMetricsPath = "/metrics";

// Settings under global.statReporter.plugin.prometheus.
class Config final : public SettingsRecord<Config> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("type", self.Type);
    visit("metricHost", self.IP);
    visit("metricPort", self.Port);
    visit("interval", self.Interval);
    visit("address", self.Address);
    visit("servedPort", self.ServedPort);
  }

  void SetDefault() override;
  Status Verify() const override { return Ok(); }

  std::string Type;             // "pull" or "push"; any other text means pull
  std::string IP;               // where the pull listener binds; empty: the global API bind IP, else 127.0.0.1
  std::string Port;             // text; empty or not a number: a free port; negative: no listener
  Optional<Duration> Interval;  // push period
  std::string Address;          // push gateway
  // Port of a listener the embedding program runs and serves the series on
  // (RenderStatMetrics); set, the reporter opens no listener of its own and
  // names this port in the client report. Text like Port; empty: unused.
  std::string ServedPort;
};

// The port a metricPort text asks for: its number, or 0 (a free port) when empty or not a number.
int ParseMetricPort(const std::string& text);

// What the product never changes but tests may: passed in, never set globally.
struct ReporterOptions {
  std::chrono::milliseconds pull_period = kPullPeriod;
  MetricsLoop* loop = nullptr;      // null: MetricsLoop::Shared()
  ThreadStarter start_thread = {};  // the push thread; empty: a real one
};

class PrometheusReporter final : public PluginBase, public StatReporter {
 public:
  explicit PrometheusReporter(ReporterOptions options = {});
  ~PrometheusReporter() override;

  PluginType Type() const override { return TypeStatReporter; }
  std::string Name() const override { return std::string(kPrometheusName); }
  // Builds the registry and the nine families; a registration failure fails Init.
  SDKStatus Init(InitContext& ctx) override;
  // Stops the period, closes the listener, and in push mode deletes the group. Idempotent.
  SDKStatus Destroy() override;

  // Records ServiceStat, CircuitBreakStat and RateLimitStat; accepts and ignores the other types.
  SDKStatus ReportStat(MetricType type, const std::any& value) override;
  // The pull endpoint; empty in push mode or without a listener.
  StatInfo Info() override;

  // The exposition text as a scrape would get it now, with the context's dropped events.
  std::string Render() const {
    return registry_.Render() + (dropped_events_ ? events::RenderDroppedEvents(dropped_events_->load()) : "");
  }
  // The same, every series labelled label="value".
  std::string RenderExposition(const std::string& label, const std::string& value) override {
    return registry_.Render(label, value) +
           (dropped_events_ ? events::RenderDroppedEvents(dropped_events_->load(), label, value) : "");
  }
  // Exports the series, as each period does (without opening a new one).
  void PublishForTesting() { collector_->Publish(); }

 private:
  void StartOnce() EXCLUDES(lifecycle_mu_);
  void StartPull() REQUIRES(lifecycle_mu_);
  void StartPush() REQUIRES(lifecycle_mu_);
  void PullPeriod();
  void PushPeriod(const PushClient& pusher);

  const ReporterOptions options_;
  MetricsLoop& loop_;
  Config settings_;
  std::string bind_ip_;

  ExpositionRegistry registry_;
  events::DroppedEventsCounter dropped_events_;
  std::unique_ptr<StatCollector> collector_;

  std::once_flag start_once_;
  Mutex lifecycle_mu_;  // start against destroy
  bool destroyed_ GUARDED_BY(lifecycle_mu_) = false;
  std::uint64_t listener_id_ GUARDED_BY(lifecycle_mu_) = 0;
  std::atomic<int> port_{0};  // the bound port; -1 without a listener
  std::unique_ptr<PushClient> pusher_;
  RunContext push_run_;
  std::thread push_thread_;
  TaskGroup push_tasks_;  // the push periods when no push thread could be started
  TaskGroup pull_tasks_;  // the pull periods
};

// Registers the reporter, its settings kind and the statReporter type's interface check, once per process.
void RegisterPrometheusStatReporter();

}  // namespace corvane::prometheus
