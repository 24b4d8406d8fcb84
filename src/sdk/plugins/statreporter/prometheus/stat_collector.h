// Turns call results, rate-limit decisions and circuit-breaker changes into
// the reporter's nine gauge families.
//
// Samples are summed per series within a period. The service-call and
// rate-limit families count periods in revisions: a series that receives no
// sample in a period is exported as 0 for two periods and then removed.
// Circuit-breaker counters are states, not per-period sums: they keep their
// values across periods.
//
//   ExpositionRegistry registry;
//   auto collector = StatCollector::New(registry, "10.0.0.5");
//   (*collector)->CollectServiceCall(call);
//   (*collector)->Publish();       // once per period: writes the series into the registry
//   (*collector)->NextRevision();  // after a successful publication
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/result.h"
#include "corvane/base/thread_annotations.h"
#include "sdk/contracts/statreporter/stat_samples.h"
#include "sdk/plugins/statreporter/prometheus/exposition.h"

namespace corvane::prometheus {

inline constexpr std::string_view kNullValue = "__NULL__";

// 32-bit FNV-1a of the label names and values in the given order: "name|value,name|value".
std::uint32_t SeriesSignature(const std::vector<std::string>& names, const std::vector<std::string>& values);

class StatCollector {
 public:
  // Registers the nine families; fails when a registration fails.
  static Result<std::unique_ptr<StatCollector>> New(ExpositionRegistry& registry, std::string caller_ip);

  void CollectServiceCall(const ServiceCallResult& call);
  void CollectRateLimit(const RateLimitGauge& gauge);
  void CollectCircuitBreak(const CircuitBreakGauge& change);

  // Writes every series into the registry as the current period sees it.
  void Publish();
  // Opens the next period of the service-call and rate-limit families.
  void NextRevision();

 private:
  // How a family starts and sums the samples of a period.
  enum class Kind { Count, Average, Max };

  struct Series {
    std::vector<std::string> labels;  // in the family's label order
    std::int64_t revision = 0;
    double value = 0;  // count or maximum
    double delay_sum = 0;
    std::int64_t delay_count = 0;
    std::set<std::string> half_open_by;  // circuit breakers that set this instance half-open
  };

  struct Family {
    std::shared_ptr<GaugeFamily> gauge;
    Kind kind = Kind::Count;
    // Signature -> series; a list per signature so that a hash collision never merges two series.
    std::map<std::uint32_t, std::vector<Series>> series;

    Series* Find(std::uint32_t signature, const std::vector<std::string>& labels);
    Series& Add(std::uint32_t signature, Series series);
  };

  // Families that count in revisions, with their lock.
  struct RevisionedGroup {
    Mutex mu;
    std::int64_t revision GUARDED_BY(mu) = 0;
    std::vector<Family> families GUARDED_BY(mu);
  };

  static Series NewSeries(std::vector<std::string> labels, std::int64_t revision);

  explicit StatCollector(std::string caller_ip) : caller_ip_(std::move(caller_ip)) {}

  // One sample into one family: `increment` for counts, `delay_ms` for the delay families.
  static void Record(Family& family, std::int64_t revision, std::vector<std::string> labels, double increment,
                     std::optional<double> delay_ms);
  static void PublishGroup(RevisionedGroup& group);

  const std::string caller_ip_;
  RevisionedGroup service_calls_;  // total, success, timeout, max_timeout
  RevisionedGroup rate_limits_;    // total, pass, limit
  Mutex breakers_mu_;
  Family half_open_ GUARDED_BY(breakers_mu_);
  Family open_ GUARDED_BY(breakers_mu_);
};

}  // namespace corvane::prometheus
