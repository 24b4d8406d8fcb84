/*
 * Builds the consumer part of the settings: local cache, service router, load balancer, circuit
 * breaker, health check and per-service overrides. Each part follows the same steps. Init resets
 * the part to a fresh object and rebuilds its plugin table. SetDefault fills unset or zero fields
 * from the constants below. Check or Verify then reports values out of range. ConsumerConfigImpl
 * drives every part in turn and gathers all failures into one VerifyErrors instead of stopping at
 * the first. Optional durations are compared only when set, so an unset duration passes every
 * check here.
 */
#include "corvane/config/consumer_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "corvane/base/duration_text.h"

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDefaultServiceExpireTime = hours(24);
// The only bound Check puts on the expire time; the 24 h default is far above it.
constexpr Duration kMinServiceExpireTime = seconds(5);
constexpr Duration kDefaultServiceRefreshInterval = seconds(2);
constexpr Duration kDefaultPersistAvailableInterval = seconds(60);
const char* const kDefaultServicePersistDir = "./corvane/backup";
const char* const kDefaultLocalRegistry = "inmemory";

const char* const kNearbyRouter = "nearbyBasedRouter";
// Rule-based routing runs before nearby routing; kNearbyRouter also names the plugin entry that
// GetNearbyConfig reads.
const std::vector<std::string> kDefaultRouterChain = {"ruleBasedRouter", kNearbyRouter};
const std::vector<std::string> kDefaultRouterAfterChain = {"filterOnlyRouter"};

const char* const kDefaultLoadBalancer = "weightedRandom";

constexpr Duration kDefaultCheckPeriod = seconds(10);
constexpr Duration kMinCheckPeriod = seconds(1);
constexpr Duration kDefaultSleepWindow = seconds(30);
constexpr Duration kMinSleepWindow = seconds(1);
constexpr int kDefaultRequestCountAfterHalfOpen = 10;
constexpr int kDefaultSuccessCountAfterHalfOpen = 8;
constexpr Duration kDefaultRecoverWindow = seconds(60);
constexpr Duration kMinRecoverWindow = seconds(10);
constexpr int kDefaultRecoverNumBuckets = 10;
constexpr int kMinRecoverNumBuckets = 1;
const char* const kDefaultCircuitBreaker = "composite";

const char* const kHealthCheckNever = "never";
const char* const kHealthCheckAlways = "always";
const char* const kHealthCheckOnRecover = "on_recover";
constexpr Duration kDefaultHealthCheckInterval = seconds(10);
constexpr Duration kMinHealthCheckInterval = milliseconds(500);
constexpr Duration kDefaultHealthCheckTimeout = milliseconds(100);
constexpr int kAlwaysHealthCheckConcurrency = 10;
constexpr int kDefaultHealthCheckConcurrency = 1;

}  // namespace

void LocalCacheConfigImpl::Init() {
  *this = LocalCacheConfigImpl();
  plugin_.Init();
}

void LocalCacheConfigImpl::SetDefault() {
  service_expire_time_.SetDefault(kDefaultServiceExpireTime);
  service_refresh_interval_.SetDefault(kDefaultServiceRefreshInterval);
  FillIfZero(type_, std::string(kDefaultLocalRegistry));
  // Fills the directory and the persistence retry settings inherited from PersistConfig, with this
  // cache's own default directory.
  SetPersistDefaults(kDefaultServicePersistDir);
  persist_available_interval_.SetDefault(kDefaultPersistAvailableInterval);
  start_use_file_cache_.SetDefault(true);
  push_empty_protection_.SetDefault(false);
  plugin_.SetDefault();
}

VerifyErrors LocalCacheConfigImpl::Check() const {
  VerifyErrors errs;
  // Only a set duration is compared: for example 3 s is below 5 s and is reported with both values
  // in duration text.
  if (service_expire_time_.IsSet() && service_expire_time_.Get() < kMinServiceExpireTime) {
    errs.Add(fmt::format("consumer.localCache.serviceExpireTime {} is less than the minimal allowed duration {}",
                         FormatGoDuration(service_expire_time_.Get()), FormatGoDuration(kMinServiceExpireTime)));
  }
  // Plugin failures follow the field failures; an ok status adds nothing.
  errs.Add(plugin_.Verify());
  return errs;
}

// Calls SetDefault first, which turns a stored YAML map into a defaulted record, so the nearby
// entry can be read; it also defaults the whole router section. Returns null when no nearby router
// kind is registered.
BaseConfig* ServiceRouterConfigImpl::GetNearbyConfig() {
  SetDefault();
  return GetPluginConfig(kNearbyRouter);
}

void ServiceRouterConfigImpl::Init() {
  *this = ServiceRouterConfigImpl();
  plugin_.Init();
}

void ServiceRouterConfigImpl::SetDefault() {
  FillIfZero(chain_, kDefaultRouterChain);
  FillIfZero(after_chain_, kDefaultRouterAfterChain);
  // The default 0.0 lies inside the range Check accepts, [0.0, 1.0).
  percent_of_min_instances_.SetDefault(0.0);
  enable_recover_all_.SetDefault(true);
  plugin_.SetDefault();
}

VerifyErrors ServiceRouterConfigImpl::Check() const {
  VerifyErrors errs;
  if (percent_of_min_instances_.IsSet()) {
    const double percent = percent_of_min_instances_.Get();
    // For example 0.5 passes, while 1.0 and -0.1 both fail.
    if (percent < 0.0 || percent >= 1.0) {
      errs.Add("consumer.servicerouter.percentOfMinInstances must be in range [0.0, 1.0)");
    }
  }
  errs.Add(plugin_.Verify());
  return errs;
}

void LoadBalancerConfigImpl::Init() {
  *this = LoadBalancerConfigImpl();
  plugin_.Init();
}

void LoadBalancerConfigImpl::SetDefault() {
  FillIfZero(type_, std::string(kDefaultLoadBalancer));
  plugin_.SetDefault();
}

void CircuitBreakerConfigImpl::Init() {
  *this = CircuitBreakerConfigImpl();
  plugin_.Init();
}

void CircuitBreakerConfigImpl::SetDefault() {
  enable_.SetDefault(true);
  check_period_.SetDefault(kDefaultCheckPeriod);
  // The default chain holds a single "composite" breaker.
  FillIfZero(chain_, {kDefaultCircuitBreaker});
  sleep_window_.SetDefault(kDefaultSleepWindow);
  FillIfZero(request_count_after_half_open_, kDefaultRequestCountAfterHalfOpen);
  // A smaller request window has no sensible default share of successes; the check reports it instead.
  if (request_count_after_half_open_ >= kDefaultRequestCountAfterHalfOpen) {
    // With both counts unset this gives 10 requests and 8 successes; a configured request count of
    // 5 leaves successes at 0, which Check rejects.
    FillIfZero(success_count_after_half_open_, kDefaultSuccessCountAfterHalfOpen);
  }
  recover_window_.SetDefault(kDefaultRecoverWindow);
  FillIfZero(recover_num_buckets_, kDefaultRecoverNumBuckets);
  plugin_.SetDefault();
}

VerifyErrors CircuitBreakerConfigImpl::Check() const {
  VerifyErrors errs;
  if (check_period_.IsSet() && check_period_.Get() < kMinCheckPeriod) {
    errs.Add(
        fmt::format("consumer.circuitbreaker.checkPeriod should greater than {}", FormatGoDuration(kMinCheckPeriod)));
  }
  if (sleep_window_.IsSet() && sleep_window_.Get() < kMinSleepWindow) {
    errs.Add(
        fmt::format("consumer.circuitbreaker.sleepWindow must be greater than {}", FormatGoDuration(kMinSleepWindow)));
  }
  // The counts are plain ints and are checked whether or not they were configured, unlike the
  // durations.
  if (request_count_after_half_open_ <= 0) {
    errs.Add("consumer.circuitbreaker.requestCountAfterHalfOpen must be greater than 0");
  }
  // Successes must lie in (0, requests]: with 10 requests, 12 fails and 10 passes.
  if (success_count_after_half_open_ <= 0 || success_count_after_half_open_ > request_count_after_half_open_) {
    errs.Add(
        "consumer.circuitbreaker.successCountAfterHalfOpen must be in (0: "
        "consumer.circuitbreaker.requestCountAfterHalfOpen]");
  }
  if (recover_window_.IsSet() && recover_window_.Get() < kMinRecoverWindow) {
    errs.Add(fmt::format("consumer.circuitbreaker.recoverWindow must be greater than {}",
                         FormatGoDuration(kMinRecoverWindow)));
  }
  if (recover_num_buckets_ <= 0) {
    // The message quotes kMinRecoverNumBuckets (1), which matches the test for values of 0 or
    // less.
    errs.Add(fmt::format("consumer.circuitbreaker.recoverNumBuckets must be greater than {}", kMinRecoverNumBuckets));
  }
  errs.Add(plugin_.Verify());
  return errs;
}

void HealthCheckConfigImpl::Init() {
  *this = HealthCheckConfigImpl();
  plugin_.Init();
}

void HealthCheckConfigImpl::SetDefault() {
  // "never" makes Verify return ok at once, skipping the chain, interval and plugin checks.
  FillIfZero(when_, std::string(kHealthCheckNever));
  FillIfZero(interval_, kDefaultHealthCheckInterval);
  FillIfZero(timeout_, kDefaultHealthCheckTimeout);
  // Reads when_ after its own default: "always" gets 10, any other mode gets 1; a configured
  // concurrency stays.
  FillIfZero(concurrency_,
             when_ == kHealthCheckAlways ? kAlwaysHealthCheckConcurrency : kDefaultHealthCheckConcurrency);
  plugin_.SetDefault();
}

// Returns only the first failure, in this order: unknown mode, then (unless "never") empty chain,
// short interval, no plugins, failing plugin.
Status HealthCheckConfigImpl::Verify() const {
  if (when_ != kHealthCheckNever && when_ != kHealthCheckAlways && when_ != kHealthCheckOnRecover) {
    return Fail(fmt::format("healthcheck.when {} is invalid", when_));
  }
  if (when_ == kHealthCheckNever) return Ok();
  if (chain_.empty()) return Fail("at least one health check chain must config");
  // For example an interval of 200 ms fails against the 500 ms minimum.
  if (interval_ < kMinHealthCheckInterval) {
    return Fail(fmt::format("consumer.healthCheck.checkPeriod should greater than {}",
                            FormatGoDuration(kMinHealthCheckInterval)));
  }
  if (plugin_.Empty()) return Fail("at least one health check plugin must config");
  return plugin_.Verify();
}

// Init runs on both parts here so each has its plugin table before any defaulting or lookup.
ServiceSpecific::ServiceSpecific(std::string ns, std::string service)
    : namespace_(std::move(ns)), service_(std::move(service)) {
  service_router_.Init();
  circuit_breaker_.Init();
}

void ServiceSpecific::SetDefault() {
  service_router_.SetDefault();
  circuit_breaker_.SetDefault();
}

// Linear search on namespace and service; the first match wins and null means no override.
const ServiceSpecific* ConsumerConfigImpl::GetServiceSpecific(std::string_view ns, std::string_view service) const {
  auto it = std::find_if(services_specific_.begin(), services_specific_.end(), [&](const ServiceSpecific& entry) {
    return entry.GetNamespace() == ns && entry.GetService() == service;
  });
  return it == services_specific_.end() ? nullptr : &*it;
}

// Resets the whole tree, then rebuilds each part's plugin table.
void ConsumerConfigImpl::Init() {
  *this = ConsumerConfigImpl();
  circuit_breaker_.Init();
  local_cache_.Init();
  service_router_.Init();
  loadbalancer_.Init();
  health_check_.Init();
}

void ConsumerConfigImpl::SetDefault() {
  local_cache_.SetDefault();
  loadbalancer_.SetDefault();
  service_router_.SetDefault();
  circuit_breaker_.SetDefault();
  health_check_.SetDefault();
}

// Check results are merged and Verify statuses added, so every part runs even after an earlier one
// has failed.
VerifyErrors ConsumerConfigImpl::Check() const {
  VerifyErrors errs;
  errs.Merge(local_cache_.Check());
  errs.Merge(service_router_.Check());
  errs.Add(loadbalancer_.Verify());
  errs.Merge(circuit_breaker_.Check());
  errs.Add(health_check_.Verify());
  return errs;
}

}  // namespace corvane
