/// @file
/// The consumer section (`consumer`): service discovery and governance on the
/// calling side — the service-data cache, routers, load balancing, circuit
/// breaking and health checks. The agent sets none of it, but every client
/// context defaults and checks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/persist_config.h"
#include "corvane/config/plugin_configs.h"
#include "corvane/config/setting_value.h"
#include "corvane/config/verify_errors.h"

namespace corvane {

/// consumer.localCache: the service-data cache and its backup files.
class CORVANE_EXPORT LocalCacheConfigImpl final : public PersistConfig, public PluginConfigsOwner {
 public:
  LocalCacheConfigImpl() : PluginConfigsOwner(TypeLocalRegistry) {}

  /// The `serviceExpireTime` setting.
  ///@{
  Duration GetServiceExpireTime() const { return service_expire_time_.Get(); }
  void SetServiceExpireTime(Duration time) { service_expire_time_.Set(time); }
  ///@}
  /// The `serviceRefreshInterval` setting.
  ///@{
  Duration GetServiceRefreshInterval() const { return service_refresh_interval_.Get(); }
  void SetServiceRefreshInterval(Duration interval) { service_refresh_interval_.Set(interval); }
  ///@}
  /// The `type` setting.
  ///@{
  const std::string& GetType() const { return type_; }
  void SetType(std::string type) { type_ = std::move(type); }
  ///@}
  /// The `persistAvailableInterval` setting.
  ///@{
  Duration GetPersistAvailableInterval() const { return persist_available_interval_.Get(); }
  void SetPersistAvailableInterval(Duration interval) { persist_available_interval_.Set(interval); }
  ///@}
  /// The `startUseFileCache` setting.
  ///@{
  bool GetStartUseFileCache() const { return start_use_file_cache_.Get(); }
  void SetStartUseFileCache(bool use) { start_use_file_cache_.Set(use); }
  ///@}
  /// The `pushEmptyProtection` setting.
  ///@{
  bool GetPushEmptyProtection() const { return push_empty_protection_.Get(); }
  void SetPushEmptyProtection(bool protect) { push_empty_protection_.Set(protect); }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("serviceExpireTime", self.service_expire_time_);
    visit("serviceRefreshInterval", self.service_refresh_interval_);
    visit("persistDir", self.persist_dir_);
    visit("type", self.type_);
    visit("persistEnable", self.persist_enable_);
    visit("persistMaxWriteRetry", self.persist_max_write_retry_);
    visit("persistMaxReadRetry", self.persist_max_read_retry_);
    visit("persistRetryInterval", self.persist_retry_interval_);
    visit("persistAvailableInterval", self.persist_available_interval_);
    visit("startUseFileCache", self.start_use_file_cache_);
    visit("pushEmptyProtection", self.push_empty_protection_);
    visit("plugin", self.plugin_);
  }

 private:
  Optional<Duration> service_expire_time_;
  Optional<Duration> service_refresh_interval_;
  std::string type_;
  Optional<Duration> persist_available_interval_;
  Optional<bool> start_use_file_cache_;
  Optional<bool> push_empty_protection_;
};

/// consumer.serviceRouter
class CORVANE_EXPORT ServiceRouterConfigImpl final : public PluginConfigsOwner {
 public:
  ServiceRouterConfigImpl() : PluginConfigsOwner(TypeServiceRouter) {}

  /// The `chain` setting.
  ///@{
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> chain) { chain_ = std::move(chain); }
  ///@}
  /// The `afterChain` setting.
  ///@{
  const std::vector<std::string>& GetAfterChain() const { return after_chain_; }
  void SetAfterChain(std::vector<std::string> chain) { after_chain_ = std::move(chain); }
  ///@}
  /// The `percentOfMinInstances` setting.
  ///@{
  double GetPercentOfMinInstances() const { return percent_of_min_instances_.Get(); }
  void SetPercentOfMinInstances(double percent) { percent_of_min_instances_.Set(percent); }
  ///@}
  /// The `enableRecoverAll` setting.
  ///@{
  bool IsEnableRecoverAll() const { return enable_recover_all_.Get(); }
  void SetEnableRecoverAll(bool recover_all) { enable_recover_all_.Set(recover_all); }
  ///@}
  /// Defaults the record, then hands out the nearby router's settings (nullptr when none).
  BaseConfig* GetNearbyConfig();

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("chain", self.chain_);
    visit("afterChain", self.after_chain_);
    visit("plugin", self.plugin_);
    visit("percentOfMinInstances", self.percent_of_min_instances_);
    visit("enableRecoverAll", self.enable_recover_all_);
  }

 private:
  std::vector<std::string> chain_;
  std::vector<std::string> after_chain_;
  Optional<double> percent_of_min_instances_;
  Optional<bool> enable_recover_all_;
};

/// consumer.loadbalancer
class CORVANE_EXPORT LoadBalancerConfigImpl final : public PluginConfigsOwner {
 public:
  LoadBalancerConfigImpl() : PluginConfigsOwner(TypeLoadBalancer) {}

  /// The `type` setting.
  ///@{
  const std::string& GetType() const { return type_; }
  void SetType(std::string type) { type_ = std::move(type); }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return plugin_.Verify(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("type", self.type_);
    visit("plugin", self.plugin_);
  }

 private:
  std::string type_;
};

/// consumer.circuitBreaker
class CORVANE_EXPORT CircuitBreakerConfigImpl final : public PluginConfigsOwner {
 public:
  CircuitBreakerConfigImpl() : PluginConfigsOwner(TypeCircuitBreaker) {}

  /// The `enable` setting.
  ///@{
  bool IsEnable() const { return enable_.Get(); }
  void SetEnable(bool enable) { enable_.Set(enable); }
  ///@}
  /// The `checkPeriod` setting.
  ///@{
  Duration GetCheckPeriod() const { return check_period_.Get(); }
  void SetCheckPeriod(Duration period) { check_period_.Set(period); }
  ///@}
  /// The `chain` setting.
  ///@{
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> chain) { chain_ = std::move(chain); }
  ///@}
  /// The `sleepWindow` setting.
  ///@{
  Duration GetSleepWindow() const { return sleep_window_.Get(); }
  void SetSleepWindow(Duration window) { sleep_window_.Set(window); }
  ///@}
  /// The `requestCountAfterHalfOpen` setting.
  ///@{
  int GetRequestCountAfterHalfOpen() const { return request_count_after_half_open_; }
  void SetRequestCountAfterHalfOpen(int count) { request_count_after_half_open_ = count; }
  ///@}
  /// The `successCountAfterHalfOpen` setting.
  ///@{
  int GetSuccessCountAfterHalfOpen() const { return success_count_after_half_open_; }
  void SetSuccessCountAfterHalfOpen(int count) { success_count_after_half_open_ = count; }
  ///@}
  /// The `recoverWindow` setting.
  ///@{
  Duration GetRecoverWindow() const { return recover_window_.Get(); }
  void SetRecoverWindow(Duration window) { recover_window_.Set(window); }
  ///@}
  /// The `recoverNumBuckets` setting.
  ///@{
  int GetRecoverNumBuckets() const { return recover_num_buckets_; }
  void SetRecoverNumBuckets(int buckets) { recover_num_buckets_ = buckets; }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("enable", self.enable_);
    visit("checkPeriod", self.check_period_);
    visit("chain", self.chain_);
    visit("sleepWindow", self.sleep_window_);
    visit("requestCountAfterHalfOpen", self.request_count_after_half_open_);
    visit("successCountAfterHalfOpen", self.success_count_after_half_open_);
    visit("recoverWindow", self.recover_window_);
    visit("recoverNumBuckets", self.recover_num_buckets_);
    visit("plugin", self.plugin_);
  }

 private:
  Optional<bool> enable_;
  Optional<Duration> check_period_;
  std::vector<std::string> chain_;
  Optional<Duration> sleep_window_;
  int request_count_after_half_open_ = 0;
  int success_count_after_half_open_ = 0;
  Optional<Duration> recover_window_;
  int recover_num_buckets_ = 0;
};

/// consumer.healthCheck: `when` is one of "never", "always", "on_recover".
class CORVANE_EXPORT HealthCheckConfigImpl final : public PluginConfigsOwner {
 public:
  HealthCheckConfigImpl() : PluginConfigsOwner(TypeHealthCheck) {}

  /// The `when` setting.
  ///@{
  const std::string& GetWhen() const { return when_; }
  void SetWhen(std::string when) { when_ = std::move(when); }
  ///@}
  /// The `interval` setting.
  ///@{
  Duration GetInterval() const { return interval_; }
  void SetInterval(Duration interval) { interval_ = interval; }
  ///@}
  /// The `timeout` setting.
  ///@{
  Duration GetTimeout() const { return timeout_; }
  void SetTimeout(Duration timeout) { timeout_ = timeout; }
  ///@}
  /// The `chain` setting.
  ///@{
  const std::vector<std::string>& GetChain() const { return chain_; }
  void SetChain(std::vector<std::string> chain) { chain_ = std::move(chain); }
  ///@}
  /// The `concurrency` setting.
  ///@{
  int GetConcurrency() const { return concurrency_; }
  void SetConcurrency(int concurrency) { concurrency_ = concurrency; }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Stops at the first failure.
  Status Verify() const;

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("when", self.when_);
    visit("interval", self.interval_);
    visit("timeout", self.timeout_);
    visit("chain", self.chain_);
    visit("concurrency", self.concurrency_);
    visit("plugin", self.plugin_);
  }

 private:
  std::string when_;
  Duration interval_{0};
  Duration timeout_{0};
  std::vector<std::string> chain_;
  int concurrency_ = 0;
};

/// One entry of consumer.servicesSpecific: router and breaker settings for one service.
class CORVANE_EXPORT ServiceSpecific {
 public:
  /// The records start with their plugin holders filled, as a fresh section's do.
  ServiceSpecific(std::string ns, std::string service);

  /// The `namespace` setting.
  const std::string& GetNamespace() const { return namespace_; }
  /// The `service` setting.
  const std::string& GetService() const { return service_; }
  /// The `serviceRouter` record.
  ///@{
  ServiceRouterConfigImpl& GetServiceRouter() { return service_router_; }
  const ServiceRouterConfigImpl& GetServiceRouter() const { return service_router_; }
  ///@}
  /// The `circuitBreaker` record.
  ///@{
  CircuitBreakerConfigImpl& GetCircuitBreaker() { return circuit_breaker_; }
  const CircuitBreakerConfigImpl& GetCircuitBreaker() const { return circuit_breaker_; }
  ///@}

  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("namespace", self.namespace_);
    visit("service", self.service_);
    visit("serviceRouter", self.service_router_);
    visit("circuitBreaker", self.circuit_breaker_);
  }

 private:
  std::string namespace_;
  std::string service_;
  ServiceRouterConfigImpl service_router_;
  CircuitBreakerConfigImpl circuit_breaker_;
};

/// The `consumer` section: local cache, routers, load balancer, circuit breaker, health checks and per-service
/// settings.
class CORVANE_EXPORT ConsumerConfigImpl {
 public:
  /// The `localCache` record.
  ///@{
  LocalCacheConfigImpl& GetLocalCache() { return local_cache_; }
  const LocalCacheConfigImpl& GetLocalCache() const { return local_cache_; }
  ///@}
  /// The `serviceRouter` record.
  ///@{
  ServiceRouterConfigImpl& GetServiceRouter() { return service_router_; }
  const ServiceRouterConfigImpl& GetServiceRouter() const { return service_router_; }
  ///@}
  /// The `loadbalancer` record.
  ///@{
  LoadBalancerConfigImpl& GetLoadbalancer() { return loadbalancer_; }
  const LoadBalancerConfigImpl& GetLoadbalancer() const { return loadbalancer_; }
  ///@}
  /// The `circuitBreaker` record.
  ///@{
  CircuitBreakerConfigImpl& GetCircuitBreaker() { return circuit_breaker_; }
  const CircuitBreakerConfigImpl& GetCircuitBreaker() const { return circuit_breaker_; }
  ///@}
  /// The `healthCheck` record.
  ///@{
  HealthCheckConfigImpl& GetHealthCheck() { return health_check_; }
  const HealthCheckConfigImpl& GetHealthCheck() const { return health_check_; }
  ///@}
  /// The `servicesSpecific` setting.
  ///@{
  std::vector<ServiceSpecific>& GetServicesSpecific() { return services_specific_; }
  const std::vector<ServiceSpecific>& GetServicesSpecific() const { return services_specific_; }
  ///@}
  /// The first entry for exactly this namespace and service, or nullptr.
  const ServiceSpecific* GetServiceSpecific(std::string_view ns, std::string_view service) const;

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Per-service entries are left to their users; the section neither defaults nor checks them.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("localCache", self.local_cache_);
    visit("serviceRouter", self.service_router_);
    visit("loadbalancer", self.loadbalancer_);
    visit("circuitBreaker", self.circuit_breaker_);
    visit("healthCheck", self.health_check_);
    visit("servicesSpecific", self.services_specific_);
  }

 private:
  LocalCacheConfigImpl local_cache_;
  ServiceRouterConfigImpl service_router_;
  LoadBalancerConfigImpl loadbalancer_;
  CircuitBreakerConfigImpl circuit_breaker_;
  HealthCheckConfigImpl health_check_;
  std::vector<ServiceSpecific> services_specific_;
};

}  // namespace corvane
