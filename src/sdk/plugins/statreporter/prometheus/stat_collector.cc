/*
 * Keeps per-series sums in memory and copies them into the registry's gauges on Publish. Each
 * collect call builds one label vector and then, under the group's lock, records one sample into
 * every family of the group, changing only metric_name. Service-call and rate-limit series carry
 * the revision of their last sample, which Record uses to restart a period and PublishGroup uses
 * to age series out. Publish must run before NextRevision, or the period just summed is exported
 * as 0.
 */
#include "sdk/plugins/statreporter/prometheus/stat_collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "corvane/base/mutex.h"

namespace corvane::prometheus {
namespace {

struct FamilyDescription {
  const char* name;
  const char* help;
};

// The order of each list is the order samples are collected in.
constexpr FamilyDescription kServiceCallFamilies[] = {
    {"upstream_rq_total", "total of request per period"},
    {"upstream_rq_success", "total of success request per period"},
    {"upstream_rq_timeout", "total of request delay per period"},
    {"upstream_rq_max_timeout", "maximum request delay per period"},
};
constexpr FamilyDescription kRateLimitFamilies[] = {
    {"ratelimit_rq_total", "total of rate limit per period"},
    {"ratelimit_rq_pass", "total of passed request per period"},
    {"ratelimit_rq_limit", "total of limited request per period"},
};
constexpr FamilyDescription kHalfOpenFamily = {"circuitbreaker_halfopen", "total of half-open circuit breaker"};
constexpr FamilyDescription kOpenFamily = {"circuitbreaker_open", "total of opened circuit breaker"};

// The positions in these lists are the indexes the collect methods write to, so reordering a list
// means changing those writes and the metric_name positions.
const std::vector<std::string> kServiceCallLabels = {
    "callee_namespace",   "callee_service", "callee_subset", "callee_method",    "callee_instance",
    "callee_result_code", "callee_result",  "caller_labels", "caller_namespace", "caller_service",
    "caller_ip",          "metric_name",    "rule_name"};
const std::vector<std::string> kRateLimitLabels = {"callee_namespace", "callee_service", "callee_method",
                                                   "caller_labels",    "rule_name",      "metric_name"};
const std::vector<std::string> kCircuitBreakerLabels = {"callee_namespace", "callee_service",  "callee_method",
                                                        "callee_subset",    "callee_instance", "caller_namespace",
                                                        "caller_service",   "rule_name",       "metric_name"};

// Where "metric_name" sits in each label list.
constexpr std::size_t kServiceCallMetricName = 11;
constexpr std::size_t kRateLimitMetricName = 5;
constexpr std::size_t kCircuitBreakerMetricName = 8;

constexpr const char* kArgumentTypeNames[] = {"CUSTOM",         "METHOD",    "HEADER", "QUERY",
                                              "CALLER_SERVICE", "CALLER_IP", "PATH",   "COOKIE"};

std::string OrNull(const std::string& value) { return value.empty() ? std::string(kNullValue) : value; }

std::string InstanceAddress(const Instance& instance) {
  return fmt::format("{}:{}", instance.GetHost(), instance.GetPort());
}

// Sorting makes the label independent of input order: {"b=2", "a=1"} gives "a=1|b=2".
std::string SortedJoin(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

std::string ArgumentTypeName(ArgumentType type) {
  const auto index = static_cast<std::size_t>(type);
  // A value past the table is written as its number, so an unknown type still gives a label
  // instead of reading past the array.
  return index < std::size(kArgumentTypeNames) ? kArgumentTypeNames[index] : std::to_string(static_cast<int>(type));
}

double Milliseconds(std::chrono::nanoseconds delay) { return std::chrono::duration<double, std::milli>(delay).count(); }

}  // namespace

std::uint32_t SeriesSignature(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::uint32_t hash = 0x811C9DC5u;
  const auto add = [&hash](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 16777619u;
    }
  };
  // Pairs are hashed as "name|value" joined by ",", using only as many pairs as the shorter vector
  // holds: names {a,b} with values {x,y} hash the text "a|x,b|y".
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (i > 0) add(",");
    add(names[i]);
    add("|");
    add(values[i]);
  }
  return hash;
}

StatCollector::Series StatCollector::NewSeries(std::vector<std::string> labels, std::int64_t revision) {
  Series series;
  series.labels = std::move(labels);
  series.revision = revision;
  return series;
}

// A signature match is confirmed by comparing every label; null means the family has no such
// series yet.
StatCollector::Series* StatCollector::Family::Find(std::uint32_t signature, const std::vector<std::string>& labels) {
  auto it = series.find(signature);
  if (it == series.end()) return nullptr;
  for (Series& candidate : it->second) {
    if (candidate.labels == labels) return &candidate;
  }
  return nullptr;
}

StatCollector::Series& StatCollector::Family::Add(std::uint32_t signature, Series added) {
  auto& bucket = series[signature];
  bucket.push_back(std::move(added));
  return bucket.back();
}

// Families are appended in the order of the description tables, so index i in families,
// kServiceCallFamilies and service_kinds names the same family, and CollectServiceCall relies on
// this. Any registration failure drops the collector and returns the registry's error.
Result<std::unique_ptr<StatCollector>> StatCollector::New(ExpositionRegistry& registry, std::string caller_ip) {
  std::unique_ptr<StatCollector> collector(new StatCollector(std::move(caller_ip)));
  const auto add = [&registry](const FamilyDescription& described, const std::vector<std::string>& labels, Kind kind,
                               Family& family) -> Status {
    auto gauge = registry.RegisterGauge(described.name, described.help, labels);
    if (!gauge.ok()) return Fail(gauge.error());
    family.gauge = std::move(gauge).value();
    family.kind = kind;
    return {};
  };
  // Nobody else sees the collector yet; the locks only keep the contracts uniform.
  const Kind service_kinds[] = {Kind::Count, Kind::Count, Kind::Average, Kind::Max};
  {
    MutexLock lock(collector->service_calls_.mu);
    for (std::size_t i = 0; i < std::size(kServiceCallFamilies); ++i) {
      auto& family = collector->service_calls_.families.emplace_back();
      if (auto st = add(kServiceCallFamilies[i], kServiceCallLabels, service_kinds[i], family); !st.ok()) {
        return Fail(st.error());
      }
    }
  }
  {
    MutexLock lock(collector->rate_limits_.mu);
    for (const FamilyDescription& described : kRateLimitFamilies) {
      auto& family = collector->rate_limits_.families.emplace_back();
      if (auto st = add(described, kRateLimitLabels, Kind::Count, family); !st.ok()) return Fail(st.error());
    }
  }
  MutexLock lock(collector->breakers_mu_);
  if (auto st = add(kHalfOpenFamily, kCircuitBreakerLabels, Kind::Count, collector->half_open_); !st.ok()) {
    return Fail(st.error());
  }
  if (auto st = add(kOpenFamily, kCircuitBreakerLabels, Kind::Count, collector->open_); !st.ok()) {
    return Fail(st.error());
  }
  return collector;
}

// A series is created the first time its labels are seen and is reset when it was last touched in
// an older revision, so it only ever sums the samples of one period.
void StatCollector::Record(Family& family, std::int64_t revision, std::vector<std::string> labels, double increment,
                           std::optional<double> delay_ms) {
  const std::uint32_t signature = SeriesSignature(family.gauge->LabelNames(), labels);
  Series* series = family.Find(signature, labels);
  if (series == nullptr) {
    series = &family.Add(signature, NewSeries(std::move(labels), revision));
  } else if (series->revision != revision) {
    // The first sample of a new period replaces what the old period summed.
    *series = NewSeries(std::move(series->labels), revision);
  }
  // Count adds the increment; Average keeps a sum and a count for PublishGroup to divide; Max
  // keeps the largest delay. Delays of 10 and 30 ms in one period export 20 and 30.
  switch (family.kind) {
    case Kind::Count:
      series->value += increment;
      break;
    case Kind::Average:
      if (delay_ms) {
        series->delay_sum += *delay_ms;
        series->delay_count += 1;
      }
      break;
    case Kind::Max:
      // Here delay_count only marks that value already holds a delay from this period, so the
      // first delay is always taken.
      if (delay_ms && (series->delay_count == 0 || *delay_ms > series->value)) {
        series->value = *delay_ms;
        series->delay_count += 1;
      }
      break;
  }
}

// Fills the thirteen service-call labels, then records into the four families. total always counts
// 1, and success counts 1 only when RetStatus equals kRetStatusSuccess. The two delay families
// take the delay in milliseconds.
void StatCollector::CollectServiceCall(const ServiceCallResult& call) {
  std::vector<std::string> labels(kServiceCallLabels.size());
  if (call.CalledInstance) {
    labels[0] = call.CalledInstance->GetNamespace();
    labels[1] = call.CalledInstance->GetService();
    labels[2] = call.CalledInstance->GetLogicSet();
    labels[4] = InstanceAddress(*call.CalledInstance);
  }
  labels[3] = call.Method;
  labels[5] = call.RetCode ? std::to_string(*call.RetCode) : std::string(kNullValue);
  labels[6] = OrNull(call.RetStatus);
  labels[8] = std::string(kNullValue);
  labels[9] = std::string(kNullValue);
  // Without a source service, caller_labels stays empty and the caller namespace and service are
  // kNullValue. With one, its metadata becomes sorted "key=value" pairs joined by "|".
  if (call.SourceService) {
    std::vector<std::string> pairs;
    for (const auto& [key, value] : call.SourceService->Metadata) pairs.push_back(key + "=" + value);
    labels[7] = SortedJoin(std::move(pairs));
    labels[8] = OrNull(call.SourceService->Namespace);
    labels[9] = OrNull(call.SourceService->Service);
  }
  labels[10] = caller_ip_;
  labels[12] = std::string(kNullValue);

  const bool success = call.RetStatus == kRetStatusSuccess;
  const std::optional<double> delay_ms = call.Delay ? std::optional(Milliseconds(*call.Delay)) : std::nullopt;
  // One increment per family, in kServiceCallFamilies order; the delay families get 0 and use
  // delay_ms instead.
  const double increments[] = {1, success ? 1.0 : 0.0, 0, 0};
  MutexLock lock(service_calls_.mu);
  for (std::size_t i = 0; i < service_calls_.families.size(); ++i) {
    labels[kServiceCallMetricName] = kServiceCallFamilies[i].name;
    Record(service_calls_.families[i], service_calls_.revision, labels, increments[i], delay_ms);
  }
}

// Arguments become sorted "TYPE:key:value" entries joined by "|", so a HEADER argument x=1 gives
// "HEADER:x:1". metric_name stays empty until the loop fills it for each family.
void StatCollector::CollectRateLimit(const RateLimitGauge& gauge) {
  std::vector<std::string> arguments;
  for (const auto& argument : gauge.Arguments) {
    arguments.push_back(fmt::format("{}:{}:{}", ArgumentTypeName(argument.Type), argument.Key, argument.Value));
  }
  std::vector<std::string> labels = {
      gauge.Namespace, gauge.Service, gauge.Method, SortedJoin(std::move(arguments)), OrNull(gauge.RuleName), ""};
  // total always counts 1, pass counts only QuotaResultOk and limit only QuotaResultLimited, so
  // any other result raises total alone.
  const double increments[] = {1, gauge.Result == QuotaResultOk ? 1.0 : 0.0,
                               gauge.Result == QuotaResultLimited ? 1.0 : 0.0};
  MutexLock lock(rate_limits_.mu);
  for (std::size_t i = 0; i < rate_limits_.families.size(); ++i) {
    labels[kRateLimitMetricName] = kRateLimitFamilies[i].name;
    Record(rate_limits_.families[i], rate_limits_.revision, labels, increments[i], std::nullopt);
  }
}

// Keeps state counts per instance and method, not per-period sums, so no revision resets them. A
// new open series starts at 1 or 0; after that it rises on Open and falls on HalfOpen. The
// half-open count remembers which breakers raised it.
void StatCollector::CollectCircuitBreak(const CircuitBreakGauge& change) {
  std::vector<std::string> labels(kCircuitBreakerLabels.size());
  if (change.ChangeInstance) {
    labels[0] = change.ChangeInstance->GetNamespace();
    labels[1] = change.ChangeInstance->GetService();
    labels[3] = change.ChangeInstance->GetLogicSet();
    labels[4] = InstanceAddress(*change.ChangeInstance);
  }
  labels[2] = change.Method;
  const CircuitBreakerState status = change.CBStatus.Status;
  // Returns the family's series for these labels with metric_name set to name, creating it with
  // value 0 when missing; the bool tells whether it was created.
  const auto series_of = [&labels](Family& family, const char* name) -> std::pair<Series*, bool> {
    labels[kCircuitBreakerMetricName] = name;
    const std::uint32_t signature = SeriesSignature(kCircuitBreakerLabels, labels);
    if (Series* found = family.Find(signature, labels)) return {found, false};
    return {&family.Add(signature, NewSeries(labels, 0)), true};
  };
  // Counts of breakers in a state never go below zero, whatever order the changes come in.
  const auto decrement = [](Series& series) { series.value = std::max(0.0, series.value - 1); };

  MutexLock lock(breakers_mu_);
  if (auto [open, created] = series_of(open_, kOpenFamily.name); created) {
    open->value = status == CircuitBreakerState::Open ? 1 : 0;
  } else if (status == CircuitBreakerState::Open) {
    open->value += 1;
  } else if (status == CircuitBreakerState::HalfOpen) {
    decrement(*open);
  }

  // Breaker b setting the instance half-open gives 1 and {b}. When b then reports Open the count
  // returns to 0, while a change from a breaker that is not in the set leaves the count as it is.
  auto [half_open, created] = series_of(half_open_, kHalfOpenFamily.name);
  const std::string& breaker = change.CBStatus.CircuitBreaker;
  if (status == CircuitBreakerState::HalfOpen) {
    half_open->value = created ? 1 : half_open->value + 1;
    half_open->half_open_by.insert(breaker);
  } else if (!created && half_open->half_open_by.erase(breaker) > 0) {
    // Open again or closed: the breaker that set this instance half-open has left that state.
    decrement(*half_open);
  }
}

// Exports each series by its age, the revisions since its last sample. Age 0 exports the period's
// value, ages 1 and 2 export 0, and older series leave both the gauge and memory. A series last
// sampled at revision 5 shows its value at 5, 0 at 6 and 7, and is gone at 8.
void StatCollector::PublishGroup(RevisionedGroup& group) {
  MutexLock lock(group.mu);
  for (Family& family : group.families) {
    for (auto bucket = family.series.begin(); bucket != family.series.end();) {
      auto& list = bucket->second;
      for (auto it = list.begin(); it != list.end();) {
        const std::int64_t age = group.revision - it->revision;
        if (age > 2) {
          family.gauge->Remove(it->labels);
          it = list.erase(it);
          continue;
        }
        double value = 0;
        // An Average series with no delay this period exports 0 instead of dividing by zero.
        if (age == 0) {
          value = family.kind == Kind::Average
                      ? (it->delay_count > 0 ? it->delay_sum / static_cast<double>(it->delay_count) : 0)
                      : it->value;
        }
        family.gauge->Set(it->labels, value);
        ++it;
      }
      bucket = list.empty() ? family.series.erase(bucket) : std::next(bucket);
    }
  }
}

// Each group is published under its own lock, so a sample recorded in between can appear in one
// group's output and not in another's. Breaker series are set as they stand and are never aged.
void StatCollector::Publish() {
  PublishGroup(service_calls_);
  {
    MutexLock lock(breakers_mu_);
    for (Family* family : {&half_open_, &open_}) {
      for (const auto& [signature, list] : family->series) {
        for (const Series& series : list) family->gauge->Set(series.labels, series.value);
      }
    }
  }
  PublishGroup(rate_limits_);
}

// Samples recorded after this start new period values; the breaker counts are untouched.
void StatCollector::NextRevision() {
  for (RevisionedGroup* group : {&service_calls_, &rate_limits_}) {
    MutexLock lock(group->mu);
    ++group->revision;
  }
}

}  // namespace corvane::prometheus
