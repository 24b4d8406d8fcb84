#include "sdk/plugins/statreporter/prometheus/prometheus_reporter.h"

#include <mutex>

#include "sdk/contracts/registry.h"

namespace corvane::prometheus {

void Config::SetDefault() {
  if (Type.empty()) Type = std::string(kPullType);
  Interval.SetDefault(kDefaultPushInterval);
}

void RegisterPrometheusStatReporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterStatReporterType();
    static const Config sample;
    const auto factory = [] { return std::make_unique<PrometheusReporter>(); };
    // Registered twice, as the registry's id order expects: the settings kind
    // stays with the first registration, the id is the second one's.
    RegisterConfigurablePlugin(factory, &sample);
    RegisterPlugin(factory);
  });
}

}  // namespace corvane::prometheus
