// Collection and exposition of the "prometheus" reporter's families: how
// samples become series over periods, and the text a scraper reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/plugins/statreporter/prometheus/exposition.h"
#include "sdk/plugins/statreporter/prometheus/stat_collector.h"
#include "support/test_instance.h"
#include "support/test_support.h"

namespace corvane::prometheus {
namespace {

using namespace std::chrono_literals;

// Drives StatCollector directly against an ExpositionRegistry and reads back the rendered text,
// with no reporter or network involved. The parameterised suite feeds samples one period at a
// time. After each period it calls Publish, then NextRevision, then renders, and checks every
// expected series by its exact label prefix. The helper functions build each kind of sample
// together with its matching prefix, so label order and default values are written down in one
// place. Further tests cover the series signature hash, the caller labels, escaping and ordering
// in the registry, name validation, and a promtool check of a full exposition. kCallerIP is the
// address the collector is created with, and it appears as caller_ip in every call series.
constexpr const char* kCallerIP = "10.0.0.9";

ServiceCallResult Call(const std::string& status, std::optional<int> code,
                       std::optional<std::chrono::nanoseconds> delay, const std::string& method = "/get") {
  ServiceCallResult call;
  // Every call targets the same instance in subset set1, so only status, code, delay and method
  // tell series apart.
  call.CalledInstance = testing::TestInstance::Make("ns", "orders", "10.0.0.1", 8080, "set1");
  call.Method = method;
  call.RetStatus = status;
  call.RetCode = code;
  call.Delay = delay;
  return call;
}

// The series line prefix of a call made by Call().
std::string CallSeries(const std::string& family, const std::string& code, const std::string& result,
                       const std::string& method = "/get") {
  // The label order must match the collector's output exactly, because ValueOf matches the whole
  // prefix. A call without SourceService yields empty caller_labels and __NULL__ for the caller
  // namespace and service.
  return family + "{callee_namespace=\"ns\",callee_service=\"orders\",callee_subset=\"set1\",callee_method=\"" +
         method + "\",callee_instance=\"10.0.0.1:8080\",callee_result_code=\"" + code + "\",callee_result=\"" + result +
         "\",caller_labels=\"\",caller_namespace=\"__NULL__\",caller_service=\"__NULL__\",caller_ip=\"" + kCallerIP +
         "\",metric_name=\"" + family + "\",rule_name=\"__NULL__\"}";
}

CircuitBreakGauge Breaker(CircuitBreakerState status, const std::string& breaker = "errorRate") {
  // The breaker name defaults to errorRate. A different name is a second breaker on the same
  // series, which the never-negative case relies on.
  CircuitBreakGauge change;
  change.ChangeInstance = testing::TestInstance::Make("ns", "orders", "10.0.0.1", 8080);
  change.Method = "/get";
  change.CBStatus = CircuitBreakerStatus{.CircuitBreaker = breaker, .Status = status};
  return change;
}

std::string BreakerSeries(const std::string& family) {
  // Unlike call series, breaker series leave subset, caller and rule fields as empty strings
  // rather than __NULL__.
  return family +
         "{callee_namespace=\"ns\",callee_service=\"orders\",callee_method=\"/get\",callee_subset=\"\","
         "callee_instance=\"10.0.0.1:8080\",caller_namespace=\"\",caller_service=\"\",rule_name=\"\","
         "metric_name=\"" +
         family + "\"}";
}

RateLimitGauge Limit(QuotaResultCode result) {
  RateLimitGauge gauge;
  gauge.Namespace = "ns";
  gauge.Service = "orders";
  gauge.Method = "/get";
  // The arguments are given METHOD first, but LimitSeries expects HEADER:uid:7 before
  // METHOD:m:get, each written as TYPE:key:value and joined by "|".
  gauge.Arguments = {{ArgumentTypeMethod, "m", "get"}, {ArgumentTypeHeader, "uid", "7"}};
  gauge.Result = result;
  return gauge;
}

std::string LimitSeries(const std::string& family) {
  return family +
         "{callee_namespace=\"ns\",callee_service=\"orders\",callee_method=\"/get\","
         "caller_labels=\"HEADER:uid:7|METHOD:m:get\",rule_name=\"__NULL__\",metric_name=\"" +
         family + "\"}";
}

using Sample = std::variant<ServiceCallResult, CircuitBreakGauge, RateLimitGauge>;

// One publish cycle: the samples collected before it, then the checks made on the rendered text.
struct Period {
  std::vector<Sample> samples;
  // Series line prefix and its value after the period is published; nullopt: the series is absent.
  std::vector<std::pair<std::string, std::optional<double>>> expect;
};

struct CollectionCase {
  std::string name;
  std::vector<Period> periods;
};

void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.name; }

// The value of the series `prefix` in `text`, if it is there.
std::optional<double> ValueOf(const std::string& text, const std::string& prefix) {
  // The leading newline and trailing space keep a prefix from matching a longer series or the tail
  // of another line. A series is never first in the text, because every family renders its HELP
  // line ahead of its series.
  const auto at = text.find("\n" + prefix + " ");
  if (at == std::string::npos) return std::nullopt;
  // The value starts after the newline, the prefix and the space. For example, a prefix of length
  // 5 found at index 100 puts the value at 107. stod stops at the line's newline.
  return std::stod(text.substr(at + 1 + prefix.size() + 1));
}

class CollectionTest : public ::testing::TestWithParam<CollectionCase> {};

TEST_P(CollectionTest, SeriesFollowThePeriods) {
  ExpositionRegistry registry;
  auto collector = StatCollector::New(registry, kCallerIP);
  ASSERT_TRUE(collector.ok());
  int index = 0;
  for (const Period& period : GetParam().periods) {
    for (const Sample& sample : period.samples) {
      // std::visit sends each alternative to its own collector method. if constexpr keeps the
      // other two calls from being compiled for that type.
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ServiceCallResult>) (*collector)->CollectServiceCall(value);
            if constexpr (std::is_same_v<T, CircuitBreakGauge>) (*collector)->CollectCircuitBreak(value);
            if constexpr (std::is_same_v<T, RateLimitGauge>) (*collector)->CollectRateLimit(value);
          },
          sample);
    }
    (*collector)->Publish();
    (*collector)->NextRevision();
    // The text is rendered after NextRevision, so each period's expectations describe what a
    // scraper sees once that period is closed.
    const std::string text = registry.Render();
    for (const auto& [series, value] : period.expect) {
      EXPECT_EQ(ValueOf(text, series), value) << "period " << index << ": " << series << "\n" << text;
    }
    ++index;
  }
}

const std::string kTotal = CallSeries("upstream_rq_total", "0", "success");

// In the summed case, timeout averages only the two delayed calls, (10+30)/2 = 20, while total
// counts all three. 1500us reads back as 1.5, so delays are exposed in milliseconds. An idle call
// series drops to 0 on the two publishes after its last sample and is gone on the third. Max
// restarts each period: 5, not 50. Breaker states persist without ageing. A Close with nothing
// open leaves halfopen at 0, so in the last case only the consecutive breaker stays half-open,
// giving 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectionTest,
    ::testing::Values(
        CollectionCase{"NewSeriesStartsWithTheSample",
                       {{{Call("success", 0, 10ms)},
                         {{kTotal, 1},
                          {CallSeries("upstream_rq_success", "0", "success"), 1},
                          {CallSeries("upstream_rq_timeout", "0", "success"), 10},
                          {CallSeries("upstream_rq_max_timeout", "0", "success"), 10}}}}},
        CollectionCase{"SamplesOfOnePeriodAreSummed",
                       {{{Call("success", 0, 10ms), Call("success", 0, 30ms), Call("success", 0, std::nullopt)},
                         {{kTotal, 3},
                          {CallSeries("upstream_rq_success", "0", "success"), 3},
                          // The average and maximum take only the results that carry a delay.
                          {CallSeries("upstream_rq_timeout", "0", "success"), 20},
                          {CallSeries("upstream_rq_max_timeout", "0", "success"), 30}}}}},
        CollectionCase{"FailuresAndMissingCodesAreSeriesOfTheirOwn",
                       {{{Call("fail", 503, 5ms), Call("", std::nullopt, 1500us)},
                         {{CallSeries("upstream_rq_total", "503", "fail"), 1},
                          {CallSeries("upstream_rq_success", "503", "fail"), 0},
                          {CallSeries("upstream_rq_total", "__NULL__", "__NULL__"), 1},
                          {CallSeries("upstream_rq_timeout", "__NULL__", "__NULL__"), 1.5},
                          {kTotal, std::nullopt}}}}},
        CollectionCase{
            "AnIdleSeriesIsZeroForTwoPeriodsThenRemoved",
            {{{Call("success", 0, 10ms)}, {{kTotal, 1}}},
             {{}, {{kTotal, 0}, {CallSeries("upstream_rq_max_timeout", "0", "success"), 0}}},
             {{}, {{kTotal, 0}}},
             {{}, {{kTotal, std::nullopt}, {CallSeries("upstream_rq_timeout", "0", "success"), std::nullopt}}}}},
        CollectionCase{
            "ANewPeriodStartsTheSumAgain",
            {{{Call("success", 0, 50ms), Call("success", 0, 10ms)}, {{kTotal, 2}}},
             {{}, {{kTotal, 0}}},
             {{Call("success", 0, 5ms)}, {{kTotal, 1}, {CallSeries("upstream_rq_max_timeout", "0", "success"), 5}}}}},
        CollectionCase{"RateLimitsCountPassesAndLimits",
                       {{{Limit(QuotaResultOk), Limit(QuotaResultLimited), Limit(QuotaResultOk)},
                         {{LimitSeries("ratelimit_rq_total"), 3},
                          {LimitSeries("ratelimit_rq_pass"), 2},
                          {LimitSeries("ratelimit_rq_limit"), 1}}},
                        {{}, {{LimitSeries("ratelimit_rq_total"), 0}}}}},
        CollectionCase{
            "CircuitBreakerOpenHalfOpenClosed",
            {{{Breaker(CircuitBreakerState::Open)},
              {{BreakerSeries("circuitbreaker_open"), 1}, {BreakerSeries("circuitbreaker_halfopen"), 0}}},
             {{Breaker(CircuitBreakerState::HalfOpen)},
              {{BreakerSeries("circuitbreaker_open"), 0}, {BreakerSeries("circuitbreaker_halfopen"), 1}}},
             {{Breaker(CircuitBreakerState::Open)},
              {{BreakerSeries("circuitbreaker_open"), 1}, {BreakerSeries("circuitbreaker_halfopen"), 0}}},
             {{Breaker(CircuitBreakerState::HalfOpen), Breaker(CircuitBreakerState::Close)},
              {{BreakerSeries("circuitbreaker_open"), 0}, {BreakerSeries("circuitbreaker_halfopen"), 0}}},
             // States are kept: no sample, no ageing.
             {{}, {{BreakerSeries("circuitbreaker_open"), 0}, {BreakerSeries("circuitbreaker_halfopen"), 0}}},
             {{}, {{BreakerSeries("circuitbreaker_open"), 0}}}}},
        CollectionCase{"CircuitBreakerCountsNeverGoNegative",
                       {{{Breaker(CircuitBreakerState::Close), Breaker(CircuitBreakerState::Close),
                          Breaker(CircuitBreakerState::HalfOpen), Breaker(CircuitBreakerState::HalfOpen, "consecutive"),
                          Breaker(CircuitBreakerState::Close), Breaker(CircuitBreakerState::Close)},
                         // Only "errorRate" left half-open; "consecutive" still is.
                         {{BreakerSeries("circuitbreaker_halfopen"), 1}, {BreakerSeries("circuitbreaker_open"), 0}}}}}),
    [](const ::testing::TestParamInfo<CollectionCase>& param_info) { return param_info.param.name; });

TEST(SeriesSignatureTest, IsFnv1aOfNamesAndValuesInOrder) {
  // The name-value pairs are hashed in the order given.
  EXPECT_EQ(SeriesSignature({"a", "b"}, {"1", "2"}), 2685888659u);  // FNV-1a of "a|1,b|2"
  // With no pairs nothing is hashed, so the result is the 32-bit FNV-1a offset basis. Swapping the
  // pair order changes the hash, so callers must always pass labels in one fixed order.
  EXPECT_EQ(SeriesSignature({}, {}), 0x811C9DC5u);
  EXPECT_NE(SeriesSignature({"a", "b"}, {"1", "2"}), SeriesSignature({"b", "a"}, {"2", "1"}));
}

TEST(CallerLabelsTest, SourceServiceMetadataIsSortedAndTheCallerNamed) {
  ExpositionRegistry registry;
  auto collector = StatCollector::New(registry, kCallerIP);
  ASSERT_TRUE(collector.ok());
  ServiceCallResult call = Call("success", 0, 1ms);
  // The metadata is given as zone then env but must render as env=x|zone=b. The caller namespace
  // and service come from SourceService, here prod and web.
  call.SourceService = ServiceInfo{"web", "prod", {{"zone", "b"}, {"env", "x"}}};
  (*collector)->CollectServiceCall(call);
  (*collector)->Publish();
  EXPECT_THAT(registry.Render(),
              ::testing::HasSubstr("caller_labels=\"env=x|zone=b\",caller_namespace=\"prod\",caller_service=\"web\""));
}

TEST(ExpositionTest, EscapesLabelValuesAndHelpAndKeepsAStableOrder) {
  ExpositionRegistry registry;
  // b_family is registered before a_family yet renders after it, and series "z" renders after the
  // escaped value. So families and series are ordered by name and label value, not by insertion.
  auto b = registry.RegisterGauge("b_family", "help with \\ and\nnewline", {"path"});
  auto a = registry.RegisterGauge("a_family", "first", {});
  ASSERT_TRUE(a.ok() && b.ok());
  (*b)->Set({"z"}, 1);
  (*b)->Set({"back\\slash \"quoted\"\nnext"}, 2.5);
  (*a)->Set({}, -1);
  // Label values escape backslash, quote and newline, while help text escapes only backslash and
  // newline. A family with no labels renders with no braces at all.
  EXPECT_EQ(registry.Render(),
            "# HELP a_family first\n# TYPE a_family gauge\na_family -1\n"
            "# HELP b_family help with \\\\ and\\nnewline\n# TYPE b_family gauge\n"
            "b_family{path=\"back\\\\slash \\\"quoted\\\"\\nnext\"} 2.5\nb_family{path=\"z\"} 1\n");
  (*b)->Remove({"z"});
  // Remove takes the same label values that Set used.
  EXPECT_EQ(registry.Render().find("path=\"z\""), std::string::npos);
}

TEST(ExpositionTest, RefusesBadAndRepeatedNames) {
  ExpositionRegistry registry;
  // Each refusal below has exactly one fault: a repeated family name even with different labels, a
  // leading digit, a hyphen in a label, a repeated label, or a label starting with the reserved
  // double underscore.
  EXPECT_TRUE(registry.RegisterGauge("ok_name", "", {"label"}).ok());
  EXPECT_FALSE(registry.RegisterGauge("ok_name", "", {}).ok());
  EXPECT_FALSE(registry.RegisterGauge("9starts_with_digit", "", {}).ok());
  EXPECT_FALSE(registry.RegisterGauge("fine", "", {"bad-label"}).ok());
  EXPECT_FALSE(registry.RegisterGauge("fine", "", {"x", "x"}).ok());
  EXPECT_FALSE(registry.RegisterGauge("fine", "", {"__reserved"}).ok());
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& text) {
  testing::TempDir dir;
  testing::WriteFile(dir / "metrics.prom", text);
  // CORVANE_PROMTOOL is a macro naming the promtool binary. The text reaches promtool on stdin
  // from a temp file, and 2>&1 folds lint messages into the captured output.
  const std::string command = std::string(CORVANE_PROMTOOL) + " check metrics < " + (dir / "metrics.prom") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run promtool"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // pclose returns a wait status, so WEXITSTATUS extracts the exit code from it.
  return {WEXITSTATUS(status), output};
}

TEST(ExpositionTest, PromtoolAcceptsTheFullExposition) {
  ExpositionRegistry registry;
  auto collector = StatCollector::New(registry, kCallerIP);
  ASSERT_TRUE(collector.ok());
  // The method holds a backslash, quotes and a newline, and the caller metadata holds a quote, so
  // promtool has to parse every escape.
  ServiceCallResult odd = Call("fail", 500, 3ms, "/a\\b \"c\"\nd");
  odd.SourceService = ServiceInfo{"web", "prod", {{"k", "v\"1"}}};
  for (const auto& call : {Call("success", 0, 10ms), odd}) (*collector)->CollectServiceCall(call);
  (*collector)->CollectRateLimit(Limit(QuotaResultLimited));
  (*collector)->CollectCircuitBreak(Breaker(CircuitBreakerState::Open));
  (*collector)->Publish();
  const std::string text = registry.Render();
  // Confirms the escaped method really reached the text before handing it to promtool.
  ASSERT_NE(text.find("\\\"c\\\"\\nd"), std::string::npos) << text;

  const auto [status, output] = Promtool(text);
  // The text parses (status 1 would be a parse error). The only lint promtool raises is about the
  // two families whose fixed names end in "_total" while being gauges.
  EXPECT_NE(status, 1) << output;
  std::vector<std::string> complaints;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are dropped so only real messages are compared.
    if (!line.empty()) complaints.push_back(line);
  }
  EXPECT_THAT(complaints, ::testing::UnorderedElementsAre(
                              "ratelimit_rq_total non-counter metrics should not have \"_total\" suffix",
                              "upstream_rq_total non-counter metrics should not have \"_total\" suffix"))
      << output;

  // An empty registry must still render text that promtool accepts with exit status 0.
  const auto [empty_status, empty_output] = Promtool(ExpositionRegistry().Render());
  EXPECT_EQ(empty_status, 0) << empty_output;
}

}  // namespace
}  // namespace corvane::prometheus
