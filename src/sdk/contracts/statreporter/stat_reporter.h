// Statistics reporters: plugins that receive every statistic the engine
// collects, in the order of global.statReporter.chain, and tell where their
// endpoint can be scraped (the client report lists it).
//
//   for (auto& reporter : chain) {
//     if (auto st = reporter->ReportStat(SDKCfgStat, {}); !st.ok()) return st;  // an error stops the chain
//   }
//   StatInfo info = reporter->Info();
//   if (!info.Target.empty()) report.StatInfos.push_back(info);
#pragma once

#include <any>
#include <cstdint>
#include <string>

#include "corvane/sdk_error.h"
#include "sdk/contracts/plugin.h"

namespace corvane {

// The kinds of statistic; what value comes with each depends on its kind.
enum MetricType : int {
  SDKAPIStat = 0,
  ServiceStat = 1,
  InstanceStat = 2,
  SDKCfgStat = 3,
  CircuitBreakStat = 4,
  PluginAPIStat = 5,
  LoadBalanceStat = 6,
  RateLimitStat = 7,
  RouteStat = 8,
};

// Where a reporter's statistics can be fetched; an empty Target means nowhere.
struct StatInfo {
  std::string Target;
  std::uint32_t Port = 0;
  std::string Path;
  std::string Protocol;

  bool operator==(const StatInfo&) const = default;
};

class StatReporter : public virtual Plugin {
 public:
  virtual SDKStatus ReportStat(MetricType type, const std::any& value) = 0;
  virtual StatInfo Info() = 0;
  // The reporter's series in the Prometheus text format, each with the label
  // `label`="`value`" put first, for a program that serves several contexts on
  // one listener of its own; empty for a reporter with nothing to scrape.
  virtual std::string RenderExposition(const std::string& /*label*/, const std::string& /*value*/) { return {}; }
};

// Registers the statReporter type's interface check, once per process.
void RegisterStatReporterType();

}  // namespace corvane
