// The "prometheus" statistics reporter — partial.
//
// What is here: the plugin with its settings record (so that a configured
// global.statReporter.plugin.prometheus section is read, defaulted and
// checked), a ReportStat that accepts every statistic and records none, and an
// Info that describes no endpoint, so that the client report lists none.
//
// What is not: the metric families, the pull listener that serves them and
// the push mode. The configuration client reports no call, rate-limit or
// circuit-breaker statistics, so there is nothing to serve yet, and opening a
// listener per client context for an empty registry would only take a port.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "corvane/config/base_config.h"
#include "corvane/config/setting_value.h"
#include "sdk/contracts/statreporter/stat_reporter.h"

namespace corvane::prometheus {

inline constexpr std::string_view kPrometheusName = "prometheus";
inline constexpr std::string_view kPullType = "pull";
inline constexpr std::string_view kPushType = "push";
inline constexpr Duration kDefaultPushInterval = std::chrono::seconds(15);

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
  }

  void SetDefault() override;
  Status Verify() const override { return Ok(); }

  std::string Type;      // "pull" or "push"; any other text means pull
  std::string IP;        // where the pull listener binds; empty: the global API bind IP
  std::string Port;      // text; empty or not a number: a free port; negative: no listener
  Optional<Duration> Interval;  // push period
  std::string Address;   // push gateway
};

class PrometheusReporter final : public PluginBase, public StatReporter {
 public:
  PluginType Type() const override { return TypeStatReporter; }
  std::string Name() const override { return std::string(kPrometheusName); }

  SDKStatus ReportStat(MetricType, const std::any&) override { return {}; }
  StatInfo Info() override { return {}; }
};

// Registers the reporter, its settings kind and the statReporter type's interface check, once per process.
void RegisterPrometheusStatReporter();

}  // namespace corvane::prometheus
